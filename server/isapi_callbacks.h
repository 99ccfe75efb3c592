// Three of the four callbacks of the control block: server variables, writing to and
// reading the body from the client. The fourth, ServerSupportFunction, is reached
// through the hook table.
#pragma once

#include "tnxkova/isapi.h"

BOOL GetServerVariable(HCONN connection, char *name, void *buffer, DWORD *size);
BOOL WriteClient(HCONN connection, void *buffer, DWORD *count, DWORD reserved);
BOOL ReadClient(HCONN connection, void *buffer, DWORD *size);
// Calls the ServerSupportFunction installed in the hook table at the time of the call.
BOOL DispatchServerSupportFunction(HCONN connection, DWORD code, void *buffer, DWORD *size, void *dataType);
