// kovahost: runs one server instance from command-line options until SIGINT or
// SIGTERM, then shuts it down. Exit codes: 0 after a clean shutdown, 1 when start-up
// failed, 2 for bad options, 3 for a library of another interface version, 4 when
// the sample extension cannot be registered, 128+signal on a second signal.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "startup_result_text.h"
#include "users_command.h"
#include "tnxkova/extension.h"
#include "tnxkova/isapi.h"
#include "tnxkova/lifecycle.h"

namespace {

// Also the exit code of --help, where no instance is started.
constexpr int kExitStarted = 0;
constexpr int kExitStartupFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitVersion = 3;
constexpr int kExitExtension = 4;

// Null until start-up has returned and again once the final shutdown begins; in those spans a
// first signal is only counted.
std::atomic<WorkingSet *> g_instance{nullptr};
// Counts SIGINT and SIGTERM together, so one of each already makes a second signal.
std::atomic<int> g_signals{0};

void PrintUsage(FILE *to) {
  std::fputs(
      "usage: kovahost [options]\n"
      "  --base DIR            configuration base (default: the library's base)\n"
      "  --name NAME           agent name (default \"kovahost\")\n"
      "  --extension-base DIR  directory of the agent's own pages\n"
      "  --port N              preferred port, 1-65535\n"
      "  --port-range LOW-HIGH agent port range (with --port, or the main port first)\n"
      "  --main-port-first     try the main port 2301 first while no port is held\n"
      "  --standalone          stand-alone agent (ports 49501-49600)\n"
      "  --address A           the instance's IPv4 address (dotted)\n"
      "  --host-name N         the instance's host name\n"
      "  --debug TEXT          open a debug file with these settings\n"
      "  --add-user NAME       with --base and --group G: add a user to the users file\n"
      "  --set-password NAME   with --base: set a user's password\n"
      "                        (the password is read from the terminal or standard input;\n"
      "                        exit 1: the file cannot be read or written, 2: refused)\n"
      "  --help                print this text\n"
      "exit codes: 0 shut down, 1 start-up failed, 2 bad options, 3 interface version,\n"
      "            4 extension registration failed, 128+N second signal N\n",
      to);
}

// Copies text into a fixed field; false when it does not fit with its NUL.
template <size_t N>
bool SetField(char (&field)[N], const std::string &text) {
  // A text of N characters is refused because its NUL would not fit: a 64-byte field takes at most
  // 63.
  if (text.size() >= N) return false;
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

// With the working directory /srv, "conf" and "./conf" both give "/srv/conf", and "." gives
// "/srv". A "../conf" is joined as it stands, giving "/srv/../conf". An empty path comes back
// unchanged, and so does a relative one when getcwd fails.
std::string Absolute(const std::string &path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  std::string result = cwd;
  if (path != ".") result += "/" + (path.compare(0, 2, "./") == 0 ? path.substr(2) : path);
  return result;
}

bool ParsePort(const std::string &text, uint16_t *port) {
  // Five digits at most keep the value at or below 99999, so the sum below cannot overflow and the
  // range test sees the real number.
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// "LOW-HIGH" with LOW <= HIGH, both 1-65535.
bool ParseRange(const std::string &text, uint16_t *low, uint16_t *high) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  // Splitting at the first dash leaves any other in the second part, where ParsePort refuses it:
  // "1-2-3" fails on "2-3". The order is compared last, once both numbers are stored, so on
  // failure the outputs may already have changed.
  return ParsePort(text.substr(0, dash), low) && ParsePort(text.substr(dash + 1), high) && *low <= *high;
}

// Fills the record from the options; false (after a message) on any bad option.
bool ParseOptions(int argc, char **argv, StartupParameters *p, bool *help, UsersCommand *users) {
  // Kept apart until the loop ends, so the default and a given name go through the same length
  // check.
  std::string name = "kovahost";
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    std::string value;
    bool has_value = false;
    const size_t equals = option.find('=');
    // Splits "--port=80" into "--port" and "80". Only the first '=' counts, so a value may hold
    // more of them.
    if (option.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      value = option.substr(equals + 1);
      option.resize(equals);
      has_value = true;
    }
    // Gets the value from after the '=' or from the next argument. Advancing i consumes that
    // argument, so the loop does not read it as an option. It is taken even when it starts with
    // "--"; false means the command line ended.
    auto take = [&]() {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    bool ok = true;
    // Options without a value test has_value here, so "--help=1" falls through to the
    // unknown-option branch.
    if (option == "--help" && !has_value) {
      *help = true;
    } else if (option == "--standalone" && !has_value) {
      p->Flags |= StartupStandalone;
    } else if (option == "--base") {
      ok = take() && !value.empty() && SetField(p->WBEMDirectory, Absolute(value));
    } else if (option == "--extension-base") {
      ok = take() && !value.empty() && SetField(p->ExtensionBase, Absolute(value));
    } else if (option == "--name") {
      ok = take() && !value.empty();
      name = value;
    } else if (option == "--port") {
      ok = take() && ParsePort(value, &p->PreferredPort);
    } else if (option == "--port-range") {
      ok = take() && ParseRange(value, &p->PortRangeLow, &p->PortRangeHigh);
    } else if (option == "--main-port-first" && !has_value) {
      p->Flags |= StartupMainPortFirst;
    } else if (option == "--address") {
      in_addr parsed{};
      // inet_pton only checks the form; the text itself is stored. The flag below is set even for
      // a bad value, which does no harm because the parse then fails as a whole.
      ok = take() && inet_pton(AF_INET, value.c_str(), &parsed) == 1 && SetField(p->HostAddressOverride, value);
      p->Flags |= StartupAddressOverride;
    } else if (option == "--host-name") {
      ok = take() && !value.empty() && SetField(p->HostNameOverride, value);
      p->Flags |= StartupAddressOverride;
    } else if (option == "--debug") {
      ok = take() && SetField(p->DebugText, value);
    } else if (option == "--add-user" || option == "--set-password") {
      // Requiring NONE allows one users command per run. An empty name passes here and is refused
      // later by RunUsersCommand.
      ok = take() && users->kind == UsersCommand::NONE;
      users->kind = option == "--add-user" ? UsersCommand::ADD_USER : UsersCommand::SET_PASSWORD;
      users->name = value;
    } else if (option == "--group") {
      // The separate flag tells an empty group from one never given, and lets a repeated --group
      // be refused.
      ok = take() && !users->groupGiven;
      users->group = value;
      users->groupGiven = true;
    } else {
      std::fprintf(stderr, "kovahost: unknown option %s\n", argv[i]);
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "kovahost: bad value for %s\n", option.c_str());
      return false;
    }
  }
  if (!SetField(p->KOVAName, name)) {
    std::fprintf(stderr, "kovahost: bad value for --name\n");
    return false;
  }
  return true;
}

// The first signal asks the instance to shut down (at once, or as soon as start-up
// returns); a second one ends the process.
void *SignalThread(void *argument) {
  // The set belongs to main and must already be blocked in every thread, otherwise a signal could
  // take its default action instead of waking sigwait.
  sigset_t *set = static_cast<sigset_t *>(argument);
  for (;;) {
    int signal_number = 0;
    if (sigwait(set, &signal_number) != 0) continue;
    // fetch_add returns the count before this signal: 0 for the first, 1 for the second. A second
    // SIGINT exits with 130, a second SIGTERM with 143. _exit skips exit handlers and stream
    // flushing, so it works even while the main thread is stuck in shutdown.
    if (g_signals.fetch_add(1) >= 1) _exit(128 + signal_number);
    // The count is raised before the pointer is read, while main stores the pointer before it
    // reads the count. Whichever side comes second sees the other's write, so a signal during
    // start-up is not lost. Both may see it, and then the shutdown is signalled twice.
    WorkingSet *ws = g_instance.load();
    if (ws) KOVASignalShutdown(ws);
  }
  return nullptr;
}

// ---- The sample extension "/kovahost" ----

// Copied before the registration, so requests never read the instance's record while
// it shuts down.
char g_system_name[64] = "this machine";

BOOL SampleVersion(HSE_VERSION_INFO *version) {
  version->dwExtensionVersion = HSE_VERSION_1_0;
  std::snprintf(version->lpszExtensionDesc, sizeof version->lpszExtensionDesc, "kovahost sample extension");
  return TRUE;
}

// A short page: the header through support code 3, the body through WriteClient.
// Nothing of the request goes into the page, so nothing needs escaping.
DWORD SamplePage(EXTENSION_CONTROL_BLOCK *ecb) {
  char page[512];
  const int length = std::snprintf(page, sizeof page,
                                   "<html><head><title>kovahost</title></head><body>\r\n"
                                   "<h1>kovahost</h1>\r\n"
                                   "<p>This page comes from the sample extension of the demo host on %s.</p>\r\n"
                                   "</body></html>\r\n",
                                   g_system_name);
  if (length < 0) return HSE_STATUS_ERROR;
  // snprintf returns the length the full text would have, so a longer page is counted as the 511
  // characters that are in the buffer. The same count goes into Content-length and WriteClient,
  // and the two must agree.
  DWORD count = static_cast<DWORD>(length < static_cast<int>(sizeof page) ? length : sizeof page - 1);
  // The length lets clients that keep reading (load generators among them) end the page.
  char header[96];
  const int header_length = std::snprintf(header, sizeof header,
                                          "Content-type: text/html\r\nContent-length: %u\r\n\r\n", count);
  DWORD header_size = static_cast<DWORD>(header_length);
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &header_size, header)) {
    return HSE_STATUS_ERROR;
  }
  return ecb->WriteClient(ecb->ConnID, page, &count, 0) ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
}

BOOL SampleTerminate(DWORD) { return TRUE; }

// Registers the sample extension "/kovahost"; 0 on success.
int RegisterSampleExtension(WorkingSet *ws, const StartupParameters &parameters) {
  // A null or empty name leaves the default "this machine" in place; a longer one is cut to 63
  // characters.
  if (const char *system = KOVAGetSystemName(ws); system && *system)
    std::snprintf(g_system_name, sizeof g_system_name, "%s", system);
  KOVAIsapiExtension extension;
  // Zeroing first leaves each field not set below at zero or null.
  std::memset(&extension, 0, sizeof extension);
  extension.Size = sizeof extension;
  std::snprintf(extension.Name, sizeof extension.Name, "/kovahost");
  std::snprintf(extension.UrlBase, sizeof extension.UrlBase, "%s", parameters.ExtensionBase);
  extension.GetExtensionVersion = SampleVersion;
  extension.HttpExtensionProc = SamplePage;
  extension.TerminateExtension = SampleTerminate;
  return KOVARegisterIsapiExtension(ws, &extension);
}

}  // namespace

// The order matters: options and users commands finish before any library start-up, signals are
// blocked before threads exist, and the instance is published before the extension is registered.
// From there main only waits, then shuts the instance down itself; the signal thread merely asks
// for it.
int main(int argc, char **argv) {
  StartupParameters parameters;
  std::memset(&parameters, 0, sizeof parameters);
  parameters.Size = KOVA_STARTUP_PARAMETERS_SIZE;
  bool help = false;
  UsersCommand users;
  if (!ParseOptions(argc, argv, &parameters, &help, &users)) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (help) {
    PrintUsage(stdout);
    return kExitStarted;
  }
  // Users commands return their own exit codes, so 2 can also mean a refused name or password
  // here.
  if (users.kind != UsersCommand::NONE) return RunUsersCommand(parameters.WBEMDirectory, users);
  // Reached only without a users command; --group beside --set-password is refused inside
  // RunUsersCommand.
  if (users.groupGiven) {
    std::fprintf(stderr, "kovahost: --group goes with --add-user only\n");
    PrintUsage(stderr);
    return kExitUsage;
  }

  unsigned major = KOVA_INTERFACE_MAJOR, minor = KOVA_INTERFACE_MINOR;
  // Passes in the version this program was built with; on a mismatch the same variables are
  // printed as the library's version.
  if (KOVAVerifyVersion(&major, &minor, nullptr) != 0) {
    std::fprintf(stderr, "kovahost: built for interface %d.%d, the library offers %u.%u\n", KOVA_INTERFACE_MAJOR,
                 KOVA_INTERFACE_MINOR, major, minor);
    return kExitVersion;
  }

  // Blocked before start-up, so every library thread inherits the mask and only the
  // signal thread receives them. SIGPIPE keeps its default.
  static sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  pthread_t signal_thread;
  // Started before the server, so a signal during a long start-up is already counted and a second
  // one can end the process.
  if (pthread_create(&signal_thread, nullptr, SignalThread, &signals) != 0) {
    std::fprintf(stderr, "kovahost: cannot start the signal thread\n");
    return kExitStartupFailed;
  }
  pthread_detach(signal_thread);

  WorkingSet *ws = nullptr;
  const int result = KOVAStartupHTTPServer(&parameters, &ws);
  // A result of OK without an instance also counts as failure, since everything below needs ws.
  if (result != KOVA_STARTUP_OK || !ws) {
    std::fprintf(stderr, "kovahost: start-up failed: result %d (%s)\n", result, StartupResultText(result));
    return kExitStartupFailed;
  }
  g_instance.store(ws);
  // Catches a signal that arrived while g_instance was still null. Start-up then carries on, and
  // the wait below ends because shutdown has already been asked for.
  if (g_signals.load() > 0) KOVASignalShutdown(ws);

  const int registered = RegisterSampleExtension(ws, parameters);
  if (registered != 0) {
    std::fprintf(stderr, "kovahost: the sample extension could not be registered: result %d\n", registered);
    // The server is already running at this point, so it must be shut down before leaving.
    KOVAShutdownHTTPServer(ws);
    return kExitExtension;
  }
  std::printf("kovahost: %s running on %s\n", parameters.KOVAName, KOVAGetSystemName(ws));
  // Flushed because main now blocks: on a pipe or file the line would otherwise sit in the buffer
  // until exit.
  std::fflush(stdout);

  KOVAWaitForShutdown(ws);
  std::printf("kovahost: shutting down\n");
  std::fflush(stdout);
  // Withdrawn before the shutdown, so a signal arriving from now on finds no instance to act on; a
  // second one still ends the process.
  g_instance.store(nullptr);
  KOVAShutdownHTTPServer(ws);
  return kExitStarted;
}
