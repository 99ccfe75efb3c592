// The server's own short answers: a page text sent through the page engine, the
// built-in "HTTP Server Response" page with a message, and the three canned error
// pages (413, 403, 500).
#pragma once

#include "tnxkova/isapi.h"

// Hands pageText to ServerSupportFunction code 2015 with userTable as the form
// arguments; a dwHttpStatusCode other than 0 and 200 becomes the request's status.
// The result of the support call.
BOOL TnxKovaSendFormPage(EXTENSION_CONTROL_BLOCK *ecb, void *userTable, const char *pageText);
// Shows message (kept by pointer: it must outlive the response) as the page's
// "Response" and sends the built-in page.
BOOL TnxKovaSendResponsePage(EXTENSION_CONTROL_BLOCK *ecb, void *userTable, const char *message);
// Each sets its status, sends its message page and returns 1.
int TnxKovaSendBadPostResponse(EXTENSION_CONTROL_BLOCK *ecb);
int TnxKovaSendForbidden(EXTENSION_CONTROL_BLOCK *ecb);
int TnxKovaSendTooLong(EXTENSION_CONTROL_BLOCK *ecb);

extern const char kBadPostMessage[];
extern const char kForbiddenMessage[];
extern const char kTooLongMessage[];
