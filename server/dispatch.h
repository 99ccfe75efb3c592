// The dispatcher: control block, user, extension choice, mapping, access decision,
// serialisation, the extension call, the answer for requests no extension took, and
// the clean-up of every request.
#pragma once

#include <string>

struct HttpRequest;
struct KOVAIsapiReference;

// Returns the result of the plain-file or response step (0 when an extension answered).
int ProcessHttpRequest(HttpRequest *request);

// True for the whole URL "/CIMOM", without case.
bool RequestForCIMOM(const char *url);

// The Location of the login redirection for a request whose extension answered 1015.
std::string BuildLoginRedirection(HttpRequest *request);
