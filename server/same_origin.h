// The same-origin test of requests that change state: a browser's Origin (else its
// Referer) must name the host and port of the request's own Host header.
#pragma once

struct HttpRequest;

// True with neither Origin nor Referer (a client that is no browser). False for
// "Origin: null", an Origin or Referer that cannot be read, a missing Host header, or
// another host or port than Host names. Looks at the headers only, never the method.
bool IsSameOriginRequest(HttpRequest *request);

// A request that may change a setting: same-origin as above and sent with the method
// exactly POST, so that no link or GET ever changes one.
bool IsSameOriginPost(HttpRequest *request);
