// The debug tags of the system tag table: the link to the debug pages, the debug file
// and event-log listings, the pool page and pool objects, the memory dump, the active
// requests, the category form and the login applet's console switch.
//
// Most act only in debug mode (the configuration base's "homepage" directory holds
// "debug.frm" or "debug.zip") and print the reserved-tag notice for their help there
// otherwise. What shows the server's memory, files or other requests needs an
// administrator, and changes of the debug state need a same-origin POST.
#pragma once

#include "tnxkova/isapi.h"
#include "tnxkova/tags.h"

struct HttpRequest;

extern const char kReservedTagNotice[];
extern const char kAdministratorRequired[];

int DebugFormAvailable(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int DebugFileInformation(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int DebugPoolInformation(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
// The event log; help mode does what value mode does.
int LogFileInformation(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int DebugMemoryHexDump(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int DebugMemoryObject(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int DebugActiveRequests(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int DebugCategoriesForm(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
// 1 only when the stamp is older than the instance's second update time.
int DebugAppletConsole(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);

// The request's client address as "%d.%d.%d.%d", the bytes in memory order, into a
// buffer of at least 16 bytes; returns the buffer.
char *FormatClientAddress(const HttpRequest *request, char *buffer);
