// The per-process debug file: its creation when debugging is asked for, the
// "debug.ini" settings, and the path that ServerSupportFunction 2003 hands out.
#pragma once

#include <cstddef>

struct StartupParameters;
struct HttpRequest;

// The console mode of a debug text: 0 when it is empty (no debugging), -1 when it
// begins with '<' and an 'i' comes before the next '>' (no console), else 1.
int DebugConsoleModeOf(const char *text);

// Creates "<base>/cache/XXXXXXXX.bug" and opens debug support on it when the
// parameters' debug text is not empty or debug mode is on. At most one file is
// opened per process; a call after that does nothing. The result is debug support's
// (0 when nothing was opened).
int TnxKovaOpenDebugFile(const StartupParameters *parameters, const char *label, int line);

// Applies "<base>/homepage/debug.ini".
void RunDebugIni(const char *base);

// Code 2003: opens the debug file when none is open yet, then copies its path
// (cut to capacity - 1, empty when there is none).
void GetDebugFileName(HttpRequest *request, char *buffer, size_t capacity);

// Forgets the file opened, so that the next call may open another (tests only; the
// caller closes debug support).
void TnxKovaResetDebugFileForTests();
