// The request reader: request line, headers, server variables, the spooled body, and
// the hand-off to the dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>

struct HttpRequest;
struct ServerVariable;

constexpr int kServerVariableCount = 24;
// The size of the in-memory part of a spooled body (at least).
constexpr int kSpoolBufferSize = 49152;

// Reads one request on the request's connection and hands it to ProcessHttpRequest;
// its result, or 0 when the request was not processed.
int TnxKovaParseHttp(HttpRequest *request, char **buffer, uint32_t *size, uint32_t *received, uint32_t *consumed);
void ParseHttpMethod(const char *line, uint32_t length, HttpRequest *request);
void ParseHttpHeader(const char *line, uint32_t length, HttpRequest *request);
// Spools the body to "<cache>/<unique>.tmp"; 0 on success, 1 on failure.
int CacheHttpContent(HttpRequest *request, char **buffer, uint32_t *size, uint32_t *received, uint32_t *consumed);
// Decodes base64 in place (output may be text); the decoded length, or -1 when a group
// begins with padding. length is the length of text.
int DecodeBase64(char *text, char *output, int length);
// Writes the normalised form of an If-Modified-Since value into out (at least 256
// bytes): RFC 1123 as it is; the asctime and RFC 850 forms rebuilt as RFC 1123;
// anything else as received.
void NormalizeIfModifiedSince(const char *value, char *out, size_t outSize);
// Sets one server variable (the first whose name begins with name); the new value, or
// NULL when nothing changed.
char *TnxKovaPutServerVariable(HttpRequest *request, const char *name, const char *prefix, const char *text,
                               int replace);
// The value of the first variable whose name begins with name; "" when none.
const char *GetServerVariableValue(HttpRequest *request, const char *name);
// A fresh server-variable table for request in its group (all values unset).
ServerVariable *NewServerVariableTable(HttpRequest *request);

// The dispatcher: answers the request; its result.
int ProcessHttpRequest(HttpRequest *request);
