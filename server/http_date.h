// HTTP dates ("Thu, 01 Jan 1970 00:00:00 GMT") and display dates
// ("January 01, 1970 12:00:00 AM"), always with English names.
#pragma once

#include <cstddef>
#include <ctime>

// Each writes at most size - 2 characters and a NUL; returns buffer.
char *FormatHttpDate(time_t time, char *buffer, size_t size);
char *FormatHttpDateNow(char *buffer, size_t size);
// Local time.
char *FormatDisplayDate(time_t time, char *buffer, size_t size);
