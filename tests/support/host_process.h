// The demo host run as a child process: started with options, its standard error
// kept, its exit code read.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kovatest {

struct Host {
  pid_t pid = -1;
  int error_pipe = -1;
};

// Starts program with options; standard error goes to the host's pipe.
Host Spawn(const char *program, const std::vector<std::string> &options);
// Starts program with options and its standard error on /dev/null (for hosts whose
// messages the test does not read); -1 when it could not fork.
pid_t SpawnQuiet(const char *program, const std::vector<std::string> &options);
// The exit code (128+signal when killed), and the standard error text read to its end.
int Finish(const Host &host, std::string *errors = nullptr);

}  // namespace kovatest
