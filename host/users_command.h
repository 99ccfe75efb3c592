// kovahost's users commands: adding a user to the users file and setting a user's
// password, without starting an instance.
#pragma once

#include <string>

struct UsersCommand {
  enum Kind { NONE, ADD_USER, SET_PASSWORD } kind = NONE;
  std::string name;
  std::string group;
  bool groupGiven = false;
};

// Runs the command on "<base>/TNXKOVD.ACL". Exit codes: 0 done, 1 the file cannot be
// read or written, 2 a refused value or an unknown user.
int RunUsersCommand(const std::string &base, const UsersCommand &command);
