// Debug support: the category table, the output sinks (standard output, the ring
// debug file, the printer device), opening and closing, break points and the hex dump.
#include "foundation/debug.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "foundation/config_base.h"
#include "foundation/os_files.h"
#include "foundation/time_text.h"
#include "foundation/debug_state.h"
#include "foundation/os_locks.h"
#include "foundation/ring_file.h"

// Sends printf-style text to the ring debug file and, when their flags are set, to the console and
// the printer. The flags live in the one object that Debug() returns. DebugSupportOpen chooses the
// sinks and sets file_output, without which WriteSink writes nothing. DebugOutput takes CS_DEBUG
// for each text; code that already holds it uses DebugOutputUnlocked or DebugWriteSink. Break
// points and DebugSupportOpen enter DebugConsole only after leaving CS_DEBUG.
const DebugCategoryEntry DebugCategoryTable[33] = {
    {"memory", DEBUG_MEMORY},
    {"http", DEBUG_HTTP},
    {"isapi", DEBUG_ISAPI},
    {"threads", DEBUG_THREADS},
    {"socket", DEBUG_SOCKET},
    {"httpsummary", DEBUG_HTTPSUMMARY},
    {"client", DEBUG_CLIENT},
    {"startup", DEBUG_STARTUP},
    {"information", DEBUG_INFORMATION},
    {"basic", DEBUG_BASIC},
    {"port", DEBUG_PORT},
    {"memorysummary", DEBUG_MEMORYSUMMARY},
    {"configuration", DEBUG_CONFIGURATION},
    {"isapicalls", DEBUG_ISAPICALLS},
    {"discovery", DEBUG_DISCOVERY},
    {"memorytrace", DEBUG_MEMORYTRACE},
    {"security", DEBUG_SECURITY},
    {"clientcookie", DEBUG_CLIENTCOOKIE},
    {"applet", DEBUG_APPLET},
    {"extensioncall", DEBUG_EXTENSIONCALL},
    {"timing", DEBUG_TIMING},
    {"shutdown", DEBUG_SHUTDOWN},
    {"homepage", DEBUG_HOMEPAGE},
    {"filesearch", DEBUG_FILESEARCH},
    {"searchsummary", DEBUG_SEARCHSUMMARY},
    {"trace", DEBUG_TRACE},
    {"form", DEBUG_FORM},
    {"formsummary", DEBUG_FORMSUMMARY},
    {"CIMOMsupport", DEBUG_CIMOMSUPPORT},
    {"SSL_Server", DEBUG_SSL_SERVER},
    {"SSL_Client", DEBUG_SSL_CLIENT},
    {"SSO_STE", DEBUG_SSO_STE},
    {nullptr, 0},
};

DebugState &Debug() {
  static DebugState state;
  return state;
}

FILE *ConsoleOutput() {
  FILE *out = Debug().console_output.load();
  return out ? out : stdout;
}

// Tries a 1024-byte stack buffer first and goes by the length vsnprintf reports: 1023 characters
// fit, 1024 need the second pass with room for the terminator. Each pass uses its own va_copy, so
// the caller can format the same args again for the next sink.
std::string FormatDebugText(const char *format, va_list args) {
  if (!format) return std::string();
  char small[1024];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, args);
  vsnprintf(text.data(), text.size(), format, copy);
  va_end(copy);
  text.resize(static_cast<size_t>(n));
  return text;
}

// Table order settles short input: "h" finds http, not httpsummary. A name that begins with
// another name must stay after it, as clientcookie does after client, or the full text "client"
// would pick the wrong row.
int MatchDebugCategory(const char *text, int n) {
  if (!text || n < 0) return -1;
  for (int i = 0; DebugCategoryTable[i].name; ++i) {
    if (strncasecmp(DebugCategoryTable[i].name, text, static_cast<size_t>(n)) == 0) return i;
  }
  return -1;
}

const char *DebugEnabledText(uint32_t bit) { return DebugCategory(bit) ? "ENABLED" : "disabled"; }

void OSOpenConsoleWindow(const char *) {}
void OSCloseConsoleWindow(void) {}
bool OSOpenPrinter(void) { return true; }

namespace {

// The line feed owed to a console prompt that other output interrupted.
std::string_view InterleaveLead() {
  // Only the output that moves the state from WAITING to WRITTEN gets the line feed; later ones
  // find WRITTEN and add nothing, however many threads write.
  int waiting = INTERLEAVE_WAITING;
  if (Debug().interleave.compare_exchange_strong(waiting, INTERLEAVE_WRITTEN)) return "\n";
  return {};
}

// The printer is written only when its name is an existing character device: creating
// a file of that name would leave debug output readable in the current directory.
int WritePrinter(std::string_view lead, const std::string &text) {
  const char *name = Debug().printer_name;
  if (!name[0]) return -1;
  // Without O_CREAT a missing name fails instead of making a file, and O_NONBLOCK keeps the open
  // from hanging on a pipe before the type is known. fstat then tests the opened descriptor, not
  // the name again.
  int fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat status;
  int result = -1;
  if (fstat(fd, &status) == 0 && S_ISCHR(status.st_mode)) {
    int flags = fcntl(fd, F_GETFL);
    // From here on a write waits for a slow device instead of failing with EAGAIN.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string all(lead);
    all += text;
    size_t done = 0;
    while (done < all.size()) {
      ssize_t n = write(fd, all.data() + done, all.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == all.size()) result = static_cast<int>(text.size());
  }
  close(fd);
  return result;
}

int WriteConsoleText(std::string_view lead, const std::string &text) {
  FILE *out = ConsoleOutput();
  if (!lead.empty()) fwrite(lead.data(), 1, lead.size(), out);
  size_t n = fwrite(text.data(), 1, text.size(), out);
  fflush(out);
  return n == text.size() ? static_cast<int>(n) : -1;
}

// The file-name part of a label, without its directory and extension.
std::string LabelName(const char *label) {
  if (!label) return std::string();
  const char *start = label;
  // A slash is looked for only when there is no backslash. The dot is searched after the directory
  // part, so "/v1.2/pool.cpp" and "/v1.2/pool" both give "pool".
  const char *slash = strrchr(label, '\\');
  if (!slash) slash = strrchr(label, '/');
  if (slash) start = slash + 1;
  const char *dot = strrchr(start, '.');
  return dot ? std::string(start, static_cast<size_t>(dot - start)) : std::string(start);
}

int WriteSink(int sink, std::string_view lead, const char *format, va_list args) {
  if (!Debug().file_output.load()) return -1;
  std::string text = FormatDebugText(format, args);
  switch (sink) {
    case DEBUG_SINK_CONSOLE:
      return WriteConsoleText(lead, text);
    case DEBUG_SINK_FILE:
      if (!DebugRingFile().HasPath()) return -1;
      return DebugRingFile().Write(lead, text);
    case DEBUG_SINK_PRINTER:
      return WritePrinter(lead, text);
    default:
      return -1;
  }
}

}  // namespace

int DebugWriteSink(int sink, const char *format, va_list args) {
  // Tested before InterleaveLead, so output that is switched off does not use up the line feed
  // owed to the prompt.
  if (!Debug().file_output.load()) return -1;
  return WriteSink(sink, InterleaveLead(), format, args);
}

int DebugOutput(const char *format, ...) {
  DebugState &state = Debug();
  // Avoids the lock while debugging is off. The test is repeated under CS_DEBUG because
  // DebugSupportClose may clear the flag while this thread waits.
  if (!state.file_output.load()) return 0;
  OSCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
  int result = 0;
  if (state.file_output.load()) {
    // One line feed owed to a waiting prompt goes to every sink of this output, so the
    // console shows it as well as the file.
    std::string_view lead = InterleaveLead();
    va_list args;
    va_start(args, format);
    // The file sink alone decides the return value: without a debug file path it is -1, even if
    // the console took the text.
    result = WriteSink(DEBUG_SINK_FILE, lead, format, args);
    if (state.console.load()) WriteSink(DEBUG_SINK_CONSOLE, lead, format, args);
    if (state.printer.load()) WriteSink(DEBUG_SINK_PRINTER, lead, format, args);
    va_end(args);
  }
  OSEndCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
  return result;
}

int DebugOutputUnlocked(const char *format, ...) {
  DebugState &state = Debug();
  if (!state.file_output.load()) return 0;
  std::string_view lead = InterleaveLead();
  va_list args;
  va_start(args, format);
  int result = WriteSink(DEBUG_SINK_FILE, lead, format, args);
  if (state.console.load()) WriteSink(DEBUG_SINK_CONSOLE, lead, format, args);
  va_end(args);
  return result;
}

uint32_t DebugCategory(uint32_t bits) { return bits & Debug().category_mask.load(std::memory_order_relaxed); }

void DebugSetCategoryMask(uint32_t mask) { Debug().category_mask.store(mask); }
int DebugHexDumpLimit(void) { return Debug().byte_limit.load(); }
void DebugSetHexDumpLimit(int limit) { Debug().byte_limit.store(limit); }
void DebugGetFilePath(char *buffer, size_t capacity) { DebugRingFile().CopyPath(buffer, capacity); }

void DebugSetConsoleStreams(FILE *input, FILE *output) {
  Debug().console_input.store(input);
  Debug().console_output.store(output);
}

// Each half acts only while its flag is off, so a second call keeps the open sinks and just writes
// another start line. A non-empty name or any mode but -1 switches the console on; only the call
// that does so enters DebugConsole and returns its result.
int DebugSupportOpen(const char *console_name, const char *debug_file, int mode) {
  DebugState &state = Debug();
  OSCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
  bool console_now = false;
  if (!state.console.load()) {
    bool named = console_name && console_name[0];
    if (named || mode != -1) {
      state.console.store(true);
      console_now = true;
    }
  }
  if (!state.file_output.load()) {
    if (debug_file && debug_file[0]) {
      DebugRingFile().SetPath(debug_file, true);
    } else {
      DebugRingFile().SetPath(nullptr, false);
      FILE *out = ConsoleOutput();
      fputs("Warning: no output file\n", out);
      fflush(out);
    }
    // Set after the path, because DebugOutputUnlocked reads this flag without CS_DEBUG and may
    // write as soon as it is true.
    state.file_output.store(true);
  }
  if (console_now) OSOpenConsoleWindow("Interactive Debug");
  OSEndCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);

  int result = DebugOutput("\nDebug Started %s\n", CurrentTimeText());
  if (console_now) return DebugConsole();
  return result;
}

void DebugSupportClose(void) {
  OSCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
  // Silences the console and printer too, since WriteSink tests this flag for every sink. The
  // console flag keeps its value, so a later DebugSupportOpen that finds it set does not enter
  // DebugConsole.
  Debug().file_output.store(false);
  OSCloseConsoleWindow();
  OSEndCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
}

// Closes before entering CS_DEBUG, which DebugSupportClose takes itself. Streams given to
// DebugSetConsoleStreams stay in place.
void DebugResetState(void) {
  DebugSupportClose();
  DebugState &state = Debug();
  OSCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
  state.category_mask.store(0);
  state.byte_limit.store(0);
  state.console.store(false);
  state.printer.store(false);
  state.step.store(false);
  state.interleave.store(INTERLEAVE_NONE);
  state.event_mask.store(0xFFFFFFFFu);
  snprintf(state.printer_name, sizeof state.printer_name, "%s", "LPT1:");
  DebugRingFile().SetPath(nullptr, false);
  OSEndCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
}

// Stops only while both console and step are on. One hold of CS_DEBUG covers the label, the
// caller's text and the closing line feed, so DebugOutput of other threads cannot come between
// them. DebugConsole then clears step, and its s command arms it again for the next label.
void DebugBreakPoint(const char *label, int line, const char *format, ...) {
  DebugState &state = Debug();
  if (!state.console.load() || !state.step.load()) return;
  OSCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
  DebugOutputUnlocked("Label: %s#%d\n", LabelName(label).c_str(), line);
  va_list args;
  va_start(args, format);
  DebugWriteSink(DEBUG_SINK_CONSOLE, format, args);
  DebugWriteSink(DEBUG_SINK_FILE, format, args);
  va_end(args);
  DebugOutputUnlocked("\n");
  OSEndCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
  DebugConsole();
}

void DebugForceBreakPoint(void) { Debug().step.store(true); }

// A row is printed when the loop reaches the first byte of the next one, and the last row after
// the loop, whatever the limit. With size 100 and limit 32, row 0 is printed, one "..." stands for
// the rows at 16, 32 and 48, and those at 64, 80 and 96 follow.
void DebugHexDump(const char *title, const void *data, int size) {
  if (!Debug().file_output.load()) return;
  if (title) DebugOutput("%s (%d bytes)\n", title, size);
  if (size <= 0) return;
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  const long limit = Debug().byte_limit.load();
  char hex[49];
  char text[17];
  size_t hex_length = 0;
  size_t text_length = 0;
  bool withheld = false;
  for (long i = 0; i < size; ++i) {
    if (i > 0 && i % 16 == 0) {
      if (limit == 0 || i < limit || i > size - limit) {
        DebugOutput("%08lX: %-48s- %-16s\n", static_cast<unsigned long>(i - 16), hex, text);
      } else if (!withheld) {
        DebugOutput("...\n");
        withheld = true;
      }
      hex_length = text_length = 0;
    }
    unsigned char c = bytes ? bytes[i] : 0xFF;
    snprintf(hex + hex_length, sizeof hex - hex_length, "%02X ", c);
    hex_length += 3;
    text[text_length++] = isprint(c) ? static_cast<char>(c) : '.';
    text[text_length] = '\0';
  }
  // Start of the last row, full or not: size 16 gives 0, size 17 gives 16.
  long last = ((size - 1) / 16) * 16;
  DebugOutput("%08lX: %-48s- %-16s\n", static_cast<unsigned long>(last), hex, text);
}
