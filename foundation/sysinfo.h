// Small system queries: the computer name and the system's language as a page-language
// code.
#pragma once

// The host name up to its first '.', at most 63 bytes; empty for a size below 64 or when
// it cannot be read. Returns the buffer.
char *OSGetComputerName(char *buffer, int size);
// The primary language id of the locale (LC_ALL, LC_MESSAGES, LANG), 0x09 by default.
int OSSystemLanguageId(void);
// The page-language code of that language ("ENG", "GER", ...); may be empty.
const char *GetSystemLanguageCode(void);
