// Fuzz target: a help search file merged as the main file and as an agent's file, then
// written out.
#include "help_merge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return kovafuzz::FuzzHelpMerge(HELP_SEARCH, data, size);
}
