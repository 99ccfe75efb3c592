// The requests between the instances of a computer: verification of a name on a port,
// the reconnect request to the main port, the registration, the orphan scan, and the
// two client callbacks that read the answers.
#pragma once

struct WorkingSet;
struct HttpClient;

// Limits of every request between instances.
constexpr int kInstanceConnectMs = 2000;
constexpr int kInstanceWaitMs = 10000;

// Store into the caller's word (the client's user object, a std::atomic<int32_t>).
// VerifyCallback: 5 for a completed 200, 0 for any other completed answer.
// UrlResultCallback: 0 at the client's state 0, 1 for a completed 200.
int VerifyCallback(HttpClient *client);
int UrlResultCallback(HttpClient *client);

// 5 when an instance on port (0: the own one) answers "/Proxy/Verify?Name=" for name
// (NULL: the instance's KOVAName) with 200, else 0. No numbered lock but CS_LISTENER
// may be held.
int VerifyProxyExtension(WorkingSet *ws, int port, const char *name);
// Asks the main port to give itself up for this version; true after a complete 200.
bool RequestMainPortReconnect(WorkingSet *ws);
// Sends the registration while the registration-wanted bit is set (never on a
// stand-alone host).
void RegisterWithProxy(WorkingSet *ws);
// Asks every held agent port that no registered extension names to reconnect.
void BringBackAnyOrphans(WorkingSet *ws);
