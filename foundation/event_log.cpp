// The event log of security and help-file events (a ring file shared by every server
// process of the machine) and the append-only request trace "console.bug".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/debug.h"
#include "foundation/config_base.h"
#include "foundation/os_files.h"
#include "foundation/time_text.h"
#include "foundation/debug_state.h"
#include "foundation/os_locks.h"
#include "foundation/ring_file.h"

// Writes security and help-file events to a ring file and free text to console.bug. DebugEventLog
// filters by the event mask and holds CS_DEBUG while WriteEventLogEntry joins kind, severity, time
// and message into one entry; the log path must be set first, or nothing is written.
// WriteConsoleBug works apart from this: it does not take CS_DEBUG and opens its file anew for
// each text.
const char *DebugEventKindText(int kind) {
  switch (kind) {
    case EVENT_SECURITY_ERROR:
      return "SECURITY ERROR";
    case EVENT_SECURITY_INFORMATION:
      return "SECURITY INFORMATION";
    case EVENT_HELPFILE_ERROR:
      return "HELPFILE ERROR";
    case EVENT_HELPFILE_INFORMATION:
      return "HELPFILE INFORMATION";
    default:
      return " ";
  }
}

void DebugSetEventLogPath(const char *path) { EventLogRingFile().SetPath(path, false); }
void DebugGetEventLogPath(char *buffer, size_t capacity) { EventLogRingFile().CopyPath(buffer, capacity); }
bool DebugRemoveEventLog(void) { return EventLogRingFile().Remove(); }
uint32_t DebugEventLogMask(void) { return Debug().event_mask.load(); }
void DebugSetEventLogMask(uint32_t mask) { Debug().event_mask.store(mask); }

// Neither tests the mask nor takes CS_DEBUG; DebugEventLog does both before calling. The header
// travels as the lead of the ring file write.
int WriteEventLogEntry(int kind, int severity, const char *format, va_list args) {
  RingFile &log = EventLogRingFile();
  if (!log.HasPath()) return 0;
  std::string header = "\n";
  header += DebugEventKindText(kind);
  header += "   Severity=" + std::to_string(severity) + "   ";
  header += CurrentTimeText();
  return log.Write(header, FormatDebugText(format, args));
}

int DebugEventLog(int kind, int severity, const char *format, ...) {
  uint32_t mask = Debug().event_mask.load();
  // Bit 0 is the master switch, and the bit of the kind must be set too: kind 16 passes with mask
  // 0x11 but not with 0x10 or 0x21.
  if (!(mask & 0x1) || !(mask & static_cast<uint32_t>(kind))) return 0;
  OSCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
  va_list args;
  va_start(args, format);
  int result = WriteEventLogEntry(kind, severity, format, args);
  va_end(args);
  OSEndCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
  return result;
}

namespace {

const std::string &ConsoleBugPath() {
  // Initialised once, even when several threads call together; a later change of the configuration
  // base is not seen, and an empty result stays empty.
  static const std::string path = [] {
    char base[4096];
    GetConfigurationBase(base, sizeof base);
    // Without a base there is no directory to hold the trace.
    return base[0] ? std::string(base) + "/console.bug" : std::string();
  }();
  return path;
}

}  // namespace

void WriteConsoleBug(const char *text) {
  if (!text) return;
  const std::string &path = ConsoleBugPath();
  if (path.empty()) return;
  int fd = OpenPrivateFile(path.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return;
  size_t length = strlen(text);
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from done; a failure other than
  // EINTR drops the rest without a report.
  while (done < length) {
    ssize_t n = write(fd, text + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}
