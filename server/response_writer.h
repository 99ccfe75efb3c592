// The response writer: status line (and access-log line), header lines, the form step
// that runs page texts and status pages through the page engine, and the body from a
// buffer or a file. HTTP/1.0 is spoken; nothing goes out for a request line without
// a version.
#pragma once

struct HttpRequest;

// Result of SendHttpContent for a buffer that is not text.
constexpr int kContentNotText = 232;

// SendHttpHeader, then SendHttpContent when that gave 0 and the connection is still
// open; the result of the last step (a send error, 1 for a closed socket).
int SendHttpResponse(HttpRequest *request);
// Status line, form step and header lines; 0, or the first send error.
int SendHttpHeader(HttpRequest *request);
// Access-log line and status line; prepares the response page when the request's
// StatusCode is not 200.
int SendHttpStatus(HttpRequest *request, int status);
// The form step: 0, or 1 when the form file cannot be written.
int SendHttpForm(HttpRequest *request);
// The body: 0 on success, 1 for a failed read, kContentNotText, or a send error.
int SendHttpContent(HttpRequest *request);
// The built-in response page; a text given becomes the request's ResponseText.
const char *GetResponsePageTemplate(HttpRequest *request, const char *text);
