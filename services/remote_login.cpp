// Remote login and logout: the probe of the remote server's login page, the login form
// posted over HTTPS (servers above major version 3) or the computed token over HTTP
// (older servers), the logout, and the certificate pins of the HTTPS requests.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "server/pool_strings.h"
#include "server/working_set.h"
#include "services/remote_pins.h"
#include "tnxkova/client.h"
#include "tnxkova/remote_login.h"

namespace {

// Logs in to and out of another server by running HTTP requests whose callbacks fill a shared
// RemoteLoginState, which the entry points read once the client call returns. A login probes the
// login page for a cookie and the server version, then either posts a form over HTTPS or sends a
// computed token over HTTP, in up to three attempts. HTTPS certificates are compared with a pin
// stored per host and port, and an existing pin also rules out the HTTP login. The state lives on
// the entry point's stack, so the requests must be finished when the client call returns.
constexpr char kLabel[] = "remote_login";
constexpr char kCookieName[] = "Tarnex-KOVD";

// One state serves several requests, so whoever starts a request first resets the fields it will
// judge. Result has no initial value; Probe sets it before it is read.
struct RemoteLoginState {
  int Result;
  std::string User;
  std::string Password;  // escaped for a form value
  std::string ProbeCookie;
  std::string PendingProbeCookie;  // seen in the probe's Cookie header, taken at 200
  std::string SessionCookie;
  int MajorVersion = 0;
  int MinorVersion = 0;
  bool ServerLine = false;
  int Retry = 0;
  int Status = 0;
  // The HTTPS request's pin check.
  WorkingSet *Ws = nullptr;
  std::string PinKey;
  bool CertificateQuestioned = false;  // state 22 or 23 came
  bool Refused = false;                // state 26 came
};

const char *FindNoCase(const char *text, const char *what) { return text ? strcasestr(text, what) : nullptr; }

// A host name or dotted address: 1-255 characters of letters, digits, '.' and '-', so
// nothing in it can change the URL's port or path.
bool IsPlainHost(const char *host) {
  if (!host) return false;
  // Looks one character past the limit, enough to tell that a name is too long without scanning
  // the rest: 300 characters give 256 and are refused.
  const size_t length = strnlen(host, 256);
  if (length == 0 || length > 255) return false;
  for (size_t i = 0; i < length; ++i) {
    // The cast keeps bytes above 127 from reaching isalnum as negative values, for which its
    // behaviour is undefined.
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (!isalnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// Used for the user name, which RemoteLoginResponse puts into a header line, where a line break
// would start another header.
bool HasControl(const char *text) {
  for (const char *p = text; *p; ++p) {
    if (iscntrl(static_cast<unsigned char>(*p))) return true;
  }
  return false;
}

// "Tarnex-KOVD" and its value from a Set-Cookie line, up to the first ';'.
void TakeSessionCookie(RemoteLoginState *state, const char *line) {
  if (!line || strncasecmp(line, "Set-Cookie:", 11) != 0) return;
  const char *cookie = FindNoCase(line, kCookieName);
  if (!cookie) return;
  const char *end = strchr(cookie, ';');
  // "Set-Cookie: Tarnex-KOVD=abc; path=/" stores "Tarnex-KOVD=abc". A later matching line replaces
  // the value; other lines leave it alone.
  state->SessionCookie.assign(cookie, end ? static_cast<size_t>(end - cookie) : strlen(cookie));
  // Without a ';' the copy runs to the end of the line and may take the line end with it.
  while (!state->SessionCookie.empty() &&
         (state->SessionCookie.back() == '\r' || state->SessionCookie.back() == '\n' ||
          state->SessionCookie.back() == ' '))
    state->SessionCookie.pop_back();
}

// The pin check at the certificate states of an HTTPS request; the answer for the state.
int CheckCertificate(HttpClient *client, RemoteLoginState *state, int clientState) {
  // Kept apart from Result so that the caller can tell a refused certificate from a failed login
  // and stop repeating.
  if (clientState == CLIENT_REFUSED) {
    state->Refused = true;
    return 1;
  }
  // Other states just continue, which lets the progress callbacks pass on whatever they do not
  // handle themselves.
  if (clientState != CLIENT_CERT_UNVERIFIED && clientState != CLIENT_CERT_NAME_MISMATCH &&
      clientState != CLIENT_CERT_CHECKED)
    return 1;
  const std::string offered = PeerFingerprint(KOVAClientSSLConn(client));
  // A certificate that was questioned earlier in this request has been settled by its pin and is
  // not stored again here. One that was not questioned replaces a different recorded pin, so a
  // properly verified renewal is taken over; an equal pin is not rewritten.
  if (clientState == CLIENT_CERT_CHECKED) {
    // Verified against the CA file and matching the host: it passes and becomes the pin.
    if (!state->CertificateQuestioned && !offered.empty() && FindRemotePin(state->Ws, state->PinKey) != offered)
      StoreRemotePin(state->Ws, state->PinKey, offered);
    return 1;
  }
  state->CertificateQuestioned = true;
  // Without a fingerprint there is nothing to compare or record, so the certificate is refused.
  if (offered.empty()) return 0;
  const std::string recorded = FindRemotePin(state->Ws, state->PinKey);
  // The first unverified certificate for a host is accepted and recorded, and later ones are held
  // to it: after A is recorded, an unverified B is logged and refused. If the pin cannot be stored
  // the answer is 0, since the next login would have nothing to compare with.
  if (recorded.empty()) {
    if (!StoreRemotePin(state->Ws, state->PinKey, offered)) return 0;
    DebugEventLog(EVENT_SECURITY_INFORMATION, 0, "Remote login certificate recorded for %s.\n",
                  state->PinKey.c_str());
    return 1;
  }
  if (recorded == offered) return 1;
  DebugEventLog(EVENT_SECURITY_ERROR, 1, "Remote login certificate for %s does not match: recorded %s, offered %s.\n",
                state->PinKey.c_str(), recorded.c_str(), offered.c_str());
  return 0;
}

int RemoteLoginProbeProgress(HttpClient *client) {
  auto *state = static_cast<RemoteLoginState *>(KOVAClientGetUserObject(client));
  const int clientState = KOVAClientState(client);
  switch (clientState) {
    case CLIENT_SENDING_HEADER: {
      const char *name = nullptr;
      const char *value = nullptr;
      KOVAClientWhichHeader(client, &name, &value);
      // The cookie is read from the request's own outgoing header, not from the response. The last
      // one seen wins and stays pending until the request completes with 200.
      if (name && strcasecmp(name, "Cookie") == 0) {
        if (const char *cookie = FindNoCase(value, kCookieName)) state->PendingProbeCookie = cookie;
      }
      return 1;
    }
    case CLIENT_HEADER_PARSED: {
      const char *line = KOVAClientHeader(client);
      int major = 0, minor = 0;
      // The prefix is 25 characters long, so "Server: TarnexHTTPServer/4.2" gives 4 and 2. A major
      // number alone is enough; the minor then stays 0.
      if (line && strncmp(line, "Server: TarnexHTTPServer/", 25) == 0 &&
          sscanf(line + 25, "%d.%d", &major, &minor) >= 1) {
        state->MajorVersion = major;
        state->MinorVersion = minor;
        state->ServerLine = true;
      }
      return 1;
    }
    case CLIENT_COMPLETE:
      state->Status = KOVAClientStatus(client);
      // With another status ProbeCookie keeps its value, which Probe has emptied beforehand. The
      // logout also reads Status itself, because it accepts 302 as well.
      if (state->Status == 200) {
        state->ProbeCookie = state->PendingProbeCookie;
        state->Result = 0;
      } else {
        state->Result = REMOTE_LOGIN_PROBE_STATUS;
      }
      return 1;
    // Certificate states arrive here when the logout uses this callback over HTTPS.
    default:
      return CheckCertificate(client, state, clientState);
  }
}

int RemoteSslLoginProgress(HttpClient *client) {
  auto *state = static_cast<RemoteLoginState *>(KOVAClientGetUserObject(client));
  const int clientState = KOVAClientState(client);
  if (clientState == CLIENT_HEADER_PARSED) {
    const char *line = KOVAClientHeader(client);
    // The cookie and the success line are recorded independently, so their order in the response
    // does not matter. Result was preset to a refusal, and the success line is what turns it to 0.
    TakeSessionCookie(state, line);
    if (line && strncmp(line, "TnxNym-Login: success", 19) == 0) state->Result = 0;
    return 1;
  }
  return CheckCertificate(client, state, clientState);
}

// The older servers' token: the 68 characters from "Tarnex-KOVD=" with characters
// 32-35 as "0002", then the MD5 of those, the user and the MD5 of "user:password".
std::string OlderServerToken(const RemoteLoginState &state) {
  const char *start = FindNoCase(state.ProbeCookie.c_str(), "Tarnex-KOVD=");
  // A shorter cookie gives an empty token, which tells the caller to leave the header alone.
  if (!start || strnlen(start, 68) < 68) return "";
  std::string token(start, 68);
  // Four characters replace four, so the length stays 68 and the finished token has 68 + 32 = 100.
  // This must come before the outer digest, which covers the changed text.
  token.replace(32, 4, "0002");
  char inner[33];
  // Password holds the escaped form here, so the digest is taken over that form.
  const std::string credentials = state.User + ":" + state.Password;
  MD5HexDigest(credentials.c_str(), inner);
  char outer[33];
  const std::string text = token + state.User + inner;
  MD5HexDigest(text.c_str(), outer);
  return token + outer;
}

int RemoteLoginResponse(HttpClient *client) {
  auto *state = static_cast<RemoteLoginState *>(KOVAClientGetUserObject(client));
  switch (KOVAClientState(client)) {
    case CLIENT_SENDING_HEADER: {
      const char *name = nullptr;
      const char *value = nullptr;
      KOVAClientWhichHeader(client, &name, &value);
      // A probe cookie too short for the token leaves the header as it is.
      if (name && strcasecmp(name, "cookie") == 0) {
        const std::string token = OlderServerToken(*state);
        if (!token.empty()) KOVAClientUpdateHeader(client, token.c_str());
      }
      return 1;
    }
    case CLIENT_HEADERS_SENT: {
      // The client reports this state before it sends the blank line, so the line still belongs to
      // the request head. It is sent as raw bytes and therefore brings its own line end.
      const std::string line = "Tarnex-WBEM-UserName: " + state->User + "\r\n";
      int sent = 0;
      KOVAClientSendBytes(client, line.data(), static_cast<int>(line.size()), &sent);
      return 1;
    }
    case CLIENT_HEADER_PARSED:
      TakeSessionCookie(state, KOVAClientHeader(client));
      return 1;
    case CLIENT_COMPLETE: {
      const int status = KOVAClientStatus(client);
      state->Result = status == 200 ? 0 : REMOTE_LOGIN_REFUSED;
      // A 400 asks for another attempt, which probes again and computes a token from the new
      // cookie. Other refusals, such as 401, end the login.
      if (status == 400) state->Retry = 1;
      return 1;
    }
    default:
      return 1;
  }
}

void Probe(WorkingSet *ws, const char *host, RemoteLoginState *state) {
  // Stands unless the callback reaches the completed state. The other resets keep an earlier
  // attempt's cookie and version from deciding this one.
  state->Result = REMOTE_LOGIN_NO_ANSWER;
  state->ProbeCookie.clear();
  state->PendingProbeCookie.clear();
  state->MajorVersion = state->MinorVersion = 0;
  state->ServerLine = false;
  const std::string url = std::string("http://") + host + ":" + std::to_string(kWbemPort) + "/tnxlogin.htm";
  KOVAClientGetUrl(ws, url.c_str(), RemoteLoginProbeProgress, state);
}

// 3.9 counts as older and 4.0 as newer. A server whose Server line was not recognised counts as
// older too.
bool NewerServer(const RemoteLoginState &state) { return state.ServerLine && state.MajorVersion > 3; }

}  // namespace

extern "C" KOVA_API int KOVARemoteNymLogin(WorkingSet *ws, const char *remoteHost, const char *user,
                                           const char *password, char *buffer, int *length) {
  if (!ws || !user || !password || HasControl(user)) return REMOTE_LOGIN_MISSING;
  char *escaped = nullptr;
  PoolGroup group = kNewGroup;
  EscapeUrlValue(&escaped, password, &ws->MemoryRoot, &group, kLabel, __LINE__);
  RemoteLoginState state;
  state.Ws = ws;
  state.User = user;
  state.Password = escaped ? escaped : "";
  // The escaped text has been copied into the state, so its temporary group can go. The group is
  // still kNewGroup when nothing was allocated, and then there is nothing to clear.
  if (group != kNewGroup) TnxKovaClearPool(ws->MemoryRoot, group, kLabel, __LINE__);
  // Counts the password after escaping, so one that grows in escaping can pass the limit although
  // its plain form would fit.
  if (state.User.size() + state.Password.size() > 254) return REMOTE_LOGIN_TOO_LONG;
  if (!IsPlainHost(remoteHost)) return REMOTE_LOGIN_NO_ANSWER;
  if (DebugCategory(DEBUG_CLIENT)) DebugOutput("KOVARemoteNymLogin: remote system %s user %s\n", remoteHost, user);
  state.PinKey = RemotePinKey(remoteHost, kSslPort);

  for (int attempt = 0; attempt < 3; ++attempt) {
    // A repeat needs both a failure and Retry. Result is read from the second round on, after
    // Probe has set it.
    if (attempt > 0 && (state.Result == 0 || !state.Retry)) break;
    state.Retry = 0;
    // A cookie left from an earlier attempt must not pass for the result of this one.
    state.SessionCookie.clear();
    Probe(ws, remoteHost, &state);
    if (state.Result != 0) break;  // a failed probe is not repeated
    if (state.ProbeCookie.empty()) {
      state.Result = REMOTE_LOGIN_NO_COOKIE;
      state.Retry = 1;
      continue;
    }
    if (NewerServer(state)) {
      state.Result = REMOTE_LOGIN_REFUSED;
      // Both flags describe a single request, so a repeated post has its certificate judged
      // afresh.
      state.CertificateQuestioned = false;
      state.Refused = false;
      const std::string body = "user=" + state.User + "&password=" + state.Password + "&redirecturl=/";
      const std::string url = std::string("https://") + remoteHost + ":" + std::to_string(kSslPort) + "/proxy/ssllogin";
      KOVAClientPostUrlEx(ws, url.c_str(), nullptr, nullptr, body.data(), static_cast<int>(body.size()),
                          RemoteSslLoginProgress, &state);
      // A refused certificate ends the login at once and is returned as no answer, not as refused
      // credentials.
      if (state.Refused) {
        state.Result = REMOTE_LOGIN_NO_ANSWER;
        break;
      }
      // A success line without a session cookie is repeated too, because the caller would have
      // nothing to use.
      if (state.Result != 0 || state.SessionCookie.empty()) state.Retry = 1;
    } else if (!FindRemotePin(ws, state.PinKey).empty()) {
      // Anyone on the path can fake an older server's answer to harvest the token.
      DebugEventLog(EVENT_SECURITY_ERROR, 1, "Remote login to %s refused: the server offered no login over HTTPS.\n",
                    state.PinKey.c_str());
      // A recorded pin shows that this host has offered HTTPS before, so the token is not sent
      // over HTTP and no further attempt is made.
      state.Result = REMOTE_LOGIN_REFUSED;
      break;
    } else {
      state.Result = REMOTE_LOGIN_NO_ANSWER;
      const std::string url = std::string("http://") + remoteHost + ":" + std::to_string(kWbemPort) +
                              "/proxy/loginresponse";
      // The URL carries no credentials; the callback puts the token and the user name into the
      // request head.
      KOVAClientGetUrl(ws, url.c_str(), RemoteLoginResponse, &state);
    }
    if (state.Result == 0) {
      if (state.SessionCookie.empty()) {
        state.Result = REMOTE_LOGIN_NO_COOKIE;
      } else if (!buffer || !length || static_cast<int>(state.SessionCookie.size()) + 1 > *length) {
        // The size includes the final zero: a cookie of 40 characters needs 41, which is handed
        // back through length so that the caller can come again with enough room. Retry is 0 here,
        // so the loop ends.
        state.Result = REMOTE_LOGIN_BUFFER_SMALL;
        if (length) *length = static_cast<int>(state.SessionCookie.size()) + 1;
      } else {
        // Copies the final zero too and leaves *length as the caller set it.
        memcpy(buffer, state.SessionCookie.c_str(), state.SessionCookie.size() + 1);
      }
    }
  }
  return state.Result;
}

extern "C" KOVA_API int KOVARemoteNymLogout(WorkingSet *ws, const char *remoteHost) {
  if (!ws || !IsPlainHost(remoteHost)) return REMOTE_LOGIN_NO_ANSWER;
  RemoteLoginState state;
  state.Ws = ws;
  state.PinKey = RemotePinKey(remoteHost, kSslPort);
  Probe(ws, remoteHost, &state);
  // When the probe succeeds but carried no cookie there is no session to end, and the 0 in Result
  // is returned as success.
  if (state.Result != 0 || state.ProbeCookie.empty()) return state.Result;
  const std::string url = NewerServer(state)
                              ? std::string("https://") + remoteHost + ":" + std::to_string(kSslPort) + "/tnxlogout.htm"
                              : std::string("http://") + remoteHost + ":" + std::to_string(kWbemPort) + "/tnxlogout.htm";
  for (int request = 0; request < 3; ++request) {
    // Reset for each request, so that one without an answer does not inherit the status or the
    // certificate outcome of the one before.
    state.Result = REMOTE_LOGIN_NO_ANSWER;
    state.Status = 0;
    state.Refused = false;
    state.CertificateQuestioned = false;
    KOVAClientGetUrl(ws, url.c_str(), RemoteLoginProbeProgress, &state);
    if (state.Refused) return REMOTE_LOGIN_NO_ANSWER;
    // A redirect counts as logged out, although the callback has set Result to
    // REMOTE_LOGIN_PROBE_STATUS for it.
    if (state.Status == 200 || state.Status == 302) return 0;
  }
  // After three requests without success this is the last one's outcome: a status other than 200
  // or 302, or no answer.
  return state.Result;
}
