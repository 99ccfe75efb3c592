// The dispatcher in its first form: it runs a callback that tests install, which sees
// the request and may set its Error or return 2 (keep the connection of a raw
// request). Without a callback it sends nothing and answers 0.
#pragma once

struct HttpRequest;

typedef int (*RequestCallback)(HttpRequest *request);
void TnxKovaSetRequestCallback(RequestCallback callback);
