// Reading the request headers of an HTTP client record: the value a header of the
// client's own request holds.
#pragma once

struct HttpClient;

// The value of the first header of the client's request header table whose name
// begins with name (without regard to case); "" when none matches, the header has no
// value, or an argument is NULL.
const char *GetClientHeaderValue(HttpClient *client, const char *name);
