// The interactive debug console: one command character per line, read from standard
// input (or the stream a test set) while every other thread's output waits.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "foundation/debug.h"
#include "foundation/debug_state.h"
#include "foundation/os_locks.h"
#include "foundation/pool.h"
#include "foundation/ring_file.h"

namespace {

// Runs the interactive console as a loop: DebugConsole prompts, DebugReadLine fetches a line, and
// RunCommand acts on its first character until a command or the end of input finishes it. Commands
// work largely by changing the state in Debug(), which output and break points read afterwards.
// DebugReadLine keeps CS_DEBUG for the whole wait, so DebugOutput of other threads stops there,
// while DebugOutputUnlocked still gets through.
constexpr const char *kHelpText =
    "\nEnter a command character and <ENTER>\n"
    "        c       category filter selection\n"
    "        h       hex dump limit\n"
    "        l       enable/disable printer\n"
    "        p       dump memory pools\n"
    "        r       reset the debug file\n"
    "        s       step to next label\n"
    "        z       disable output\n\n";

constexpr int kLineSize = 256;

void SelectCategory() {
  DebugOutput("category selection\n\n");
  for (int i = 0; DebugCategoryTable[i].name; ++i)
    DebugOutput("%-13s is %s\n", DebugCategoryTable[i].name, DebugEnabledText(DebugCategoryTable[i].bit));
  DebugOutput("select category = ");
  char line[kLineSize];
  if (!DebugReadLine(line, sizeof line) || !line[0]) return;
  // The typed line keeps its line end, so the text before it is what is compared.
  int index = MatchDebugCategory(line, static_cast<int>(strlen(line)) - 1);
  if (index < 0) return;
  // Flips this one bit atomically, so changes that other threads make to other bits are kept.
  Debug().category_mask.fetch_xor(DebugCategoryTable[index].bit);
  DebugOutput("\n%-13s is %s\n\n", DebugCategoryTable[index].name, DebugEnabledText(DebugCategoryTable[index].bit));
}

void SetHexDumpLimit() {
  DebugOutput("hex dump limit was %d\nhex dump limit = ", DebugHexDumpLimit());
  char line[kLineSize];
  // Text without a number, a bare line feed included, gives 0 and so removes the limit; a failed
  // read keeps the old one.
  if (DebugReadLine(line, sizeof line) && line[0]) DebugSetHexDumpLimit(static_cast<int>(strtol(line, nullptr, 10)));
  DebugOutput("hex dump limit is %d\n", DebugHexDumpLimit());
}

void SelectPrinter() {
  DebugState &state = Debug();
  OSCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
  char name[kPrinterNameSize];
  snprintf(name, sizeof name, "%s", state.printer_name);
  OSEndCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
  DebugOutput("printer = %s\n\n", name);
  DebugOutput("select printer = ");
  char line[kLineSize];
  if (!DebugReadLine(line, sizeof line) || !line[0]) return;
  line[strlen(line) - 1] = '\0';
  OSCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
  snprintf(state.printer_name, sizeof state.printer_name, "%s", line);
  size_t length = strlen(line);
  // Any leading part of "none" switches the printer off, so "n" and "NO" do, as does an empty
  // name; "nonet" is taken as a device name. The typed name is stored in either case.
  bool off = length == 0 || (length <= 4 && strncasecmp(line, "none", length) == 0);
  state.printer.store(!off);
  OSEndCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
  DebugOutput(off ? "printer = disabled\n\n" : "printer = enabled\n\n");
}

void DumpPoolsInUse() {
  for (MemoryRoot root = 1; root < kMemoryRootCount; ++root) {
    if (TnxKovaIsRootInUse(root)) TnxKovaDumpPools(root);
  }
}

// Carries out one command; true when it ends the console.
bool RunCommand(int command) {
  DebugState &state = Debug();
  switch (command) {
    case 0:
      return false;
    case 'c':
      SelectCategory();
      return false;
    // With console cleared, DebugBreakPoint returns at once, whatever step says. The message goes
    // out first, while the console still shows it.
    case 'g':
      DebugOutput("go, input/output disabled\n");
      state.step.store(true);
      state.console.store(false);
      return true;
    case 'h':
      SetHexDumpLimit();
      return false;
    case 'l':
      SelectPrinter();
      return false;
    case 'p':
      DumpPoolsInUse();
      return false;
    case 'r':
      DebugOutput("debug file reset\n");
      DebugRingFile().Remove();
      return false;
    case 's':
      DebugOutput("step to next label\n");
      state.step.store(true);
      return true;
    case 'z':
      // Printed before the close, after which DebugOutput writes nothing.
      DebugOutput("output disabled\n");
      DebugSupportClose();
      return true;
    default:
      // A bare line feed lands here and prints <000A>. The character came through unsigned char,
      // so isprint gets a value in its range.
      if (isprint(command))
        DebugOutput("%c\n", command);
      else
        DebugOutput("<%04X>\n", static_cast<unsigned>(command));
      return false;
  }
}

}  // namespace

bool DebugReadLine(char *buffer, int size) {
  if (!buffer || size <= 0) return false;
  buffer[0] = '\0';
  OSCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
  FILE *in = Debug().console_input.load();
  if (!in) in = stdin;
  bool read = fgets(buffer, size, in) != nullptr;
  if (read && !strchr(buffer, '\n')) {
    // The rest of an overlong line is dropped, so it is not taken for commands.
    int c;
    while ((c = fgetc(in)) != EOF && c != '\n') {
    }
  }
  if (!read) buffer[0] = '\0';
  OSEndCriticalSection(CS_DEBUG, kDebugLabel, __LINE__);
  return read;
}

int DebugConsole(void) {
  DebugState &state = Debug();
  // Cleared on entry, so later break points do not stop unless step is armed anew, as the s
  // command does.
  state.step.store(false);
  int command = 0;
  for (;;) {
    bool read = false;
    if (state.console.load()) {
      DebugOutput("%s", kHelpText);
      if (DebugOutput("Debug: ") >= 0) {
        // Set only after the prompt is out; earlier, the prompt itself would claim the line feed
        // meant for output that interrupts it.
        state.interleave.store(INTERLEAVE_WAITING);
        char line[kLineSize];
        if (DebugReadLine(line, sizeof line)) {
          command = static_cast<unsigned char>(line[0]);
          read = true;
        }
        // The state is still WRITTEN here, so this output gets no extra line feed; the reset below
        // ends the wait before the command prints its own text.
        if (state.interleave.load() == INTERLEAVE_WRITTEN) DebugOutput("\nDebug: ");
        state.interleave.store(INTERLEAVE_NONE);
      }
    } else {
      DebugOutput("input disabled\n");
    }
    // A cycle that read nothing (input closed or failed) ends the console with every
    // flag as it was, rather than repeating the previous command for ever.
    if (!read) return 0;
    if (RunCommand(command)) return command;
  }
}
