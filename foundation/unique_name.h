// Base-32 numbers and the eight-character unique names of temporary and cache files.
#pragma once

#include <cstdint>

// width base-32 digits of number (modulo 32^width), most significant first, then a NUL;
// digits "0123456789ABCDEFGHJKLMNPQRSTVWXY". Returns the buffer.
char *EncodeBase32(uint32_t number, char *buffer, int width);
// Six digits of the current time and two of a process-wide counter, under CS_FILES; the
// buffer holds at least 9 bytes. Returns the buffer.
char *MakeUniqueName(char *buffer);
