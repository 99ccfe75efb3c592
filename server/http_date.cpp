// HTTP and display dates. The names are fixed English texts rather than strftime's
// %a/%b/%B/%p, which follow the host's locale and would put "Do, 01 Jan" into a
// Date line under a German one.
#include "server/http_date.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *kFullMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};

// Copies text into buffer, keeping at most size - 2 characters.
char *Store(const char *text, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  size_t keep = size > 2 ? size - 2 : 0;
  size_t length = strnlen(text, keep);
  memcpy(buffer, text, length);
  buffer[length] = '\0';
  return buffer;
}

}  // namespace

char *FormatHttpDate(time_t time, char *buffer, size_t size) {
  struct tm parts;
  char text[64];
  if (gmtime_r(&time, &parts) == nullptr) return Store("", buffer, size);
  snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[parts.tm_wday % 7], parts.tm_mday,
           kMonthNames[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return Store(text, buffer, size);
}

char *FormatHttpDateNow(char *buffer, size_t size) { return FormatHttpDate(::time(nullptr), buffer, size); }

char *FormatDisplayDate(time_t time, char *buffer, size_t size) {
  struct tm parts;
  char text[64];
  if (localtime_r(&time, &parts) == nullptr) return Store("", buffer, size);
  int hour12 = parts.tm_hour % 12 == 0 ? 12 : parts.tm_hour % 12;
  snprintf(text, sizeof text, "%s %02d, %04d %02d:%02d:%02d %s", kFullMonthNames[parts.tm_mon % 12], parts.tm_mday,
           parts.tm_year + 1900, hour12, parts.tm_min, parts.tm_sec, parts.tm_hour < 12 ? "AM" : "PM");
  return Store(text, buffer, size);
}
