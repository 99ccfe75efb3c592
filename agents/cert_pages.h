// The administrator's certificate pages: adding a posted certificate, the actions of the
// options page (fetching a management server's certificate from its port 280, viewing
// and removing a trusted one), and the installer of the trust code's entries.
#pragma once

#include <string>
#include <string_view>

#include "tnxkova/isapi.h"

struct HttpClient;

// The certificate of a posted "AddZRCert=" body: '+' as a blank, then "%2F", "%2B",
// "%3D" and "%0D%0A" decoded, up to the first '&'. False when the body has no such entry.
bool DecodeZRCertBody(std::string_view body, std::string *pem);
// The printed form of a PEM certificate with its SHA-256 and SHA-1 fingerprints; false
// when the text holds no certificate.
bool PrintCertificate(std::string_view pem, std::string *text);

// POST "/proxy/addZRCert".
DWORD AddZRCertPost(EXTENSION_CONTROL_BLOCK *ecb);
// "/proxy/ZRCert.htm" with its query: 1015 for a caller who is no administrator, else 1.
DWORD ProcessZRCertForm(EXTENSION_CONTROL_BLOCK *ecb, const char *query);
// The progress callback of the port-280 fetch.
int GetZRCertCallback(HttpClient *client);

// Sets InitializeClientSSLContext.
void InstallCertPageHooks();
