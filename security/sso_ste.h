// Signed single-login ("/PROXY/SSO") and secure-task ("/PROXY/STE") requests: their
// parameters, the validation (window, level, host, trust mode, signature, replay), the
// rewrite of a task request, the session a valid request gets, and the installer of
// the dispatcher's entries.
#pragma once

#include <cstddef>

#include "tnxkova/isapi.h"

struct HttpRequest;

struct SsoSteRow {
  const char *Name;
  char *Value;
};

// TKN, KEY, ZR, UN, UA, URL and a row with a NULL name; values point into Text.
struct SsoSteParameters {
  SsoSteRow Rows[7];
  char *Text;  // the request's parameter text, copied
  // The decoded signature, the replay cache's key.
  unsigned char Signature[512];
  size_t SignatureLength;
  // The request repeats an SSO whose first use made the request's own session.
  bool RepeatOfOwnSession;
};

// TKN may have up to 1024 hexadecimal digits (a 4096-bit key).
constexpr size_t kMaxSignatureDigits = 1024;

void AllocateSsoSteParameters(HttpRequest *request);
bool IsSteRequest(HttpRequest *request);
bool IsSsoRequest(const char *url);
bool ValidateSsoSteRequest(HttpRequest *request);
void RewriteSteRequest(HttpRequest *request);
void GenerateSSOSTEUserToken(HttpRequest *request);
// A copy in the request's group with control bytes as '?'; "" when absent.
const char *SteParameter(HttpRequest *request, const char *name);
// The host text names this server by one of its IPv4 addresses.
bool IsListedAddress(const char *host, HttpRequest *request);

// "/PROXY/SSO" of the /Proxy extension: a valid request gets its session and a redirect
// to the URL value's path; an invalid one is sent to the login page. The request result.
DWORD ProcessSingleLogin(EXTENSION_CONTROL_BLOCK *ecb);

// Sets the dispatcher's entries.
void InstallTrustHooks();
