// The page engine's printf-like print callback, as tag handlers and the debug pages
// receive it: writes formatted text into the request's page and returns the number of
// characters written, or -1.
#pragma once

struct EXTENSION_CONTROL_BLOCK;

typedef int (*TagPrint)(EXTENSION_CONTROL_BLOCK *ecb, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
