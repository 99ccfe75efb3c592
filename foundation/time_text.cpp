// The ctime text of now, one buffer per thread so concurrent log lines do not share it.
#include "foundation/time_text.h"

#include <ctime>

const char *CurrentTimeText(void) {
  thread_local char text[32];
  time_t now = time(nullptr);
  if (!ctime_r(&now, text)) {
    text[0] = '\n';
    text[1] = '\0';
  }
  return text;
}
