// The demo host run as a child process.
#include "host_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovatest {

// The caller gets the read end of the pipe and passes the result to Finish, which closes that end
// and reaps the child.
Host Spawn(const char *program, const std::vector<std::string> &options) {
  int pipe_ends[2];
  // Close-on-exec drops both original ends when the program starts; the copy that dup2 puts on
  // descriptor 2 does not carry the flag and stays open.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_ends[1], 2);
    std::vector<char *> argv{const_cast<char *>(program)};
    for (const std::string &o : options) argv.push_back(const_cast<char *>(o.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  // While the parent held this end, the read loop in Finish would never see the end of the stream.
  close(pipe_ends[1]);
  return {pid, pipe_ends[0]};
}

pid_t SpawnQuiet(const char *program, const std::vector<std::string> &options) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    std::vector<char *> argv{const_cast<char *>(program)};
    for (const std::string &o : options) argv.push_back(const_cast<char *>(o.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  return pid;
}

// The pipe is drained before the wait, because a child blocked on a full pipe would never exit. A
// child ended by SIGTERM (15) gives 143.
int Finish(const Host &host, std::string *errors) {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(host.error_pipe, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(host.error_pipe);
  int status = 0;
  waitpid(host.pid, &status, 0);
  if (errors) *errors = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kovatest
