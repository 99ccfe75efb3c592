// ServerSupportFunction, the fourth callback of the control block: redirection and
// response headers, and the server's private services (files and pages through the
// page engine, access rights, cookie, directories, upload, header lines, languages,
// namespace numbers, the client address). Also the names of the codes and the two
// size protocols by which codes hand texts back.
#pragma once

#include <cstddef>

#include "tnxkova/isapi.h"

// The ISAPI callback; TRUE except when a code that sends a response failed to send it
// (or refused to send a Location or status text with a line break).
BOOL ServerSupportFunction(HCONN connection, DWORD code, void *buffer, DWORD *size, void *dataType);

// Copies the code's name into output (at least 32 bytes); "" for a code without one.
char *GetHseRequestName(DWORD code, char *output);

// Size protocol A: *size receives the text's length + 1; the text is copied into
// buffer only when *size was at least that. A missing text counts as "".
void CopyBySizeProtocolA(const char *text, DWORD *size, char *buffer);
// Size protocol B: the text is copied into buffer when it exists and *size is larger
// than its length (*size unchanged); otherwise *needed receives length + 1, or 0 when
// there is no text.
void CopyBySizeProtocolB(const char *text, DWORD *needed, DWORD *size, char *buffer);
