// The access decision of a request: the HTTPS-only front door of the main port, the
// instance-to-instance URLs, anonymous access and the login rule; the HTTPS
// redirection page; and the lookup of a cookie in HTTP_COOKIE.
#pragma once

#include <string>

#include "tnxkova/isapi.h"

struct HttpRequest;

// True when the request may go on; may set *result to 4 (refused; an HTTPS
// redirection page may have been sent) or 1015 (the user must log in).
bool TnxKovaRestrictAccess(HttpRequest *request, int *result);

// The host named in the redirection: the Host header's value cut at ':' when it is
// made of letters, digits, '.' and '-' only, else fallback.
std::string RedirectionHost(const char *hostHeader, const char *fallback);
// The request text appended to the redirection: entries named password or
// confpassword dropped, every byte outside the query set percent-encoded.
std::string RedirectionQuery(const char *text);
// Percent-encodes every byte of text outside the query set.
std::string EncodeOutsideQuerySet(const char *text);
// The redirection page: the META refresh only, or the full explanation page.
std::string BuildHttpsRedirectionPage(const std::string &host, const std::string &uri, const std::string &query,
                                      bool metaOnly);

// Where text begins in the request's HTTP_COOKIE (ASCII case-insensitive), or NULL.
const char *FindRequestCookie(const char *text, EXTENSION_CONTROL_BLOCK *ecb);
