// Adding users and setting passwords in the users file. The password never comes from
// the command line: it is read twice from the terminal with echo off, or from the
// first line of standard input when that is no terminal.
#include "users_command.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "security/acl_file.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFile = 1;
constexpr int kExitRefused = 2;

// Drops the line end, including a '\r' before it, so "pw\r\n" gives "pw". A last line without a
// newline still counts, and a blank line succeeds with an empty text; false means the input ended
// with nothing read.
bool ReadLine(FILE *from, std::string &line) {
  line.clear();
  int c;
  while ((c = std::fgetc(from)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return c != EOF || !line.empty();
}

// Turns echo off only around the read and restores the saved settings even when it fails.
// TCSAFLUSH discards input typed before the prompt. Prompts go to stderr, which keeps stdout free
// of them.
bool ReadHidden(const char *prompt, std::string &line) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios saved{};
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool ok = ReadLine(stdin, line);
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // The user's Enter was not echoed, so the cursor is moved on here.
  std::fputs("\n", stderr);
  return ok;
}

void Wipe(std::string &text) {
  // Must precede clear(), after which size() is 0 and nothing would be overwritten.
  std::memset(text.data(), 0, text.size());
  text.clear();
}

// False (after a message) when no password could be had.
bool ReadPassword(std::string &password) {
  if (!isatty(STDIN_FILENO)) {
    // Piped input is read once, without a repeat, and a blank first line is refused like missing
    // input.
    if (!ReadLine(stdin, password) || password.empty()) {
      std::fprintf(stderr, "kovahost: no password on standard input\n");
      return false;
    }
    return true;
  }
  std::string again;
  if (!ReadHidden("Password: ", password) || !ReadHidden("Password again: ", again)) return false;
  const bool same = password == again;
  Wipe(again);
  if (!same) {
    std::fprintf(stderr, "kovahost: the passwords differ\n");
    return false;
  }
  if (password.empty()) {
    std::fprintf(stderr, "kovahost: the password is empty\n");
    return false;
  }
  return true;
}

// Returns the reason for refusal, or null when the name is acceptable.
const char *RefuseName(const std::string &name) {
  if (name.empty()) return "the user name is empty";
  // The length is counted in bytes and must leave room for the NUL, so accented UTF-8 letters use
  // up more than one.
  if (name.size() >= kAclNameBytes) return "the user name has 64 characters or more";
  // Read as unsigned, bytes from 0x80 up are not negative and pass the control character test.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return "the user name holds a control character";
  }
  if (name == "anonymous" || name == "login in progress...") return "the user name is reserved";
  return nullptr;
}

// The comparison is exact, so "Operator" is refused, and so is the empty group left when
// --add-user comes without --group.
bool KnownGroup(const std::string &group) {
  for (const char *known : {"administrator", "operator", "user", "anonymous"}) {
    if (group == known) return true;
  }
  return false;
}

}  // namespace

// Everything that can be refused from the command line is checked before the password is asked
// for, and the file is opened only after that, so it is not held open during the prompt.
int RunUsersCommand(const std::string &base, const UsersCommand &command) {
  if (base.empty()) {
    std::fprintf(stderr, "kovahost: --add-user and --set-password need --base\n");
    return kExitRefused;
  }
  if (const char *why = RefuseName(command.name)) {
    std::fprintf(stderr, "kovahost: %s\n", why);
    return kExitRefused;
  }
  if (command.kind == UsersCommand::ADD_USER && !KnownGroup(command.group)) {
    std::fprintf(stderr, "kovahost: --group must be administrator, operator, user or anonymous\n");
    return kExitRefused;
  }
  if (command.kind == UsersCommand::SET_PASSWORD && command.groupGiven) {
    std::fprintf(stderr, "kovahost: --group goes with --add-user only\n");
    return kExitRefused;
  }
  std::string password;
  if (!ReadPassword(password)) return kExitRefused;
  // Longer ones would all store the same 32 '0's.
  if (command.name.size() + password.size() > 253) {
    // A name of 4 bytes leaves room for a password of 249; one byte more ends here.
    Wipe(password);
    std::fprintf(stderr, "kovahost: the user name and password are too long together\n");
    return kExitRefused;
  }
  char hash[kAclHashBytes];
  // The name goes into the hash as well, so it must be the same name the record is stored or
  // looked up under.
  AclPasswordHash(command.name.c_str(), password.c_str(), hash);
  Wipe(password);

  const std::string path = base + "/" + kAclFileName;
  AclFileHandle file;
  std::string reason;
  if (!file.Open(path, reason)) {
    std::fprintf(stderr, "kovahost: %s\n", reason.c_str());
    return kExitFile;
  }
  AclChange change = command.kind == UsersCommand::ADD_USER
                         ? AppendAclRecord(file, command.name.c_str(), command.group.c_str(), hash)
                         : PatchAclPasswordHash(file, command.name.c_str(), hash, false);
  // Problems with the user's name exit with 2, and any other failure exits with 1 and the reason
  // the file code gave.
  switch (change.Result) {
    case ACL_CHANGE_OK:
      return kExitDone;
    case ACL_CHANGE_EXISTS:
      std::fprintf(stderr, "kovahost: the user '%s' exists already\n", command.name.c_str());
      return kExitRefused;
    case ACL_CHANGE_NO_RECORD:
      std::fprintf(stderr, "kovahost: no user '%s' in %s\n", command.name.c_str(), path.c_str());
      return kExitRefused;
    default:
      std::fprintf(stderr, "kovahost: %s: %s\n", path.c_str(), change.Reason.c_str());
      return kExitFile;
  }
}
