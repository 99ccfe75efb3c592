// Ending the process from the fatal paths.
#include "foundation/os_process.h"

#include <unistd.h>

#include <cstdio>

void OSExitProcess(void) {
  std::fflush(nullptr);
  _exit(1);
}
