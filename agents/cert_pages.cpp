// The administrator's certificate pages and the installer of the trust entries.
// Certificates are parsed and printed in memory; texts from the request or the remote
// server are escaped before they enter a page, which the page engine reads as a template.
#include "agents/cert_pages.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agents/trust_refresh.h"
#include "foundation/foundation.h"
#include "foundation/text_escape.h"
#include "pages/form_data.h"
#include "security/trust_list.h"
#include "security/user_options.h"
#include "security/user_table.h"
#include "server/http_request.h"
#include "server/same_origin.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "tnxkova/client.h"

namespace {

// Answers an administrator's requests about trusted certificates. A fetch runs from
// ProcessZRCertForm to GetZRCert, whose client call hands a FetchState to GetZRCertCallback; the
// page built there holds the certificate in a form, and its post comes back to AddZRCertPost,
// where DecodeZRCertBody undoes the form encoding. Viewing and removing go by the stored path of a
// certificate. After a successful change to the list the client SSL context is initialised again.
// The entry points check the request once, and the helpers, SendPage among them, rely on that.
constexpr size_t kMaxFetched = 65536;

constexpr const char kAccessDenied[] =
    "<p><center><b><font size=4>ACCESS DENIED - Administrator login required.</font></b></center>";
constexpr const char kSizeError[] =
    "<p><center><b><font size=4 face=Arial><!=Post>Unable to add certificate.<!/Post></font></b><p>Certificate size "
    "error.</center><p>";
constexpr const char kAddedByCert[] =
    "<p><center><b><font size=4 face=Arial><!=Post>Certificate added.<!/Post></font></b><p>The certificate has been "
    "successfully added to the <a href=/tnxopts.htm#trustedcerts>Trusted Certificates List</a>.</center><p>";
constexpr const char kAddedWarning[] =
    "<p><center><b><font size=4 face=Arial><!=Post>Certificate added.<!/Post></font></b><p>Certificate has been "
    "successfully added to the <a href=/tnxopts.htm#trustedcerts>Trusted Certificates List</a>.</center><p><p><b><dd><font "
    "color='red'>Warning:</font></dd></b><br><dd>- Trust mode needs to be changed to <i>Trust By Certificate</i>.  <p>";
constexpr const char kExists[] =
    "<p><center><b><font size=4 face=Arial><!=Post>Unable to add certificate.<!/Post></font></b><p>Certificate already "
    "exists.  Please remove the certificate from the <a href=/tnxopts.htm#trustedcerts>Trusted Certificates List</a> and "
    "retry.</center><p>";
constexpr const char kExpired[] =
    "<p><center><b><font size=4 face=Arial><!=Post>Unable to add certificate.<!/Post></font></b><p>Certificate has "
    "expired.  Please obtain a new certificate and retry.</center><p>";
constexpr const char kInvalid[] =
    "<p><center><b><font size=4 face=Arial><!=Post>Unable to add certificate.<!/Post></font></b><p>Invalid certificate "
    "data.  Make sure certificate is in base64-encoded format.</center><p>";
constexpr const char kFetchFailed[] =
    "<p><center><b><font size=4 face=Arial><!=Post>Certificate Request Error<!/Post></font></b><p>Unable to retrieve the "
    "public certificate requested.  </center><p><p><b><dd><font color='red'>Possible errors:</font></dd></b><br><dd>- "
    "Unable to communicate with the management server specified.<br><dd>- The management server specified does not "
    "support certificate export.<p>";
constexpr const char kReadError[] =
    "<p><center><b><font size=4 face=Arial><!=Post>Internal error.<!/Post></font></b><p>Error reading "
    "certificate.</center>";

HttpRequest *RequestOf(EXTENSION_CONTROL_BLOCK *ecb) {
  return ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
}

// Sends text as the response page with status; text is copied into the request's group,
// since the page is kept by pointer until the response is written.
void SendPage(EXTENSION_CONTROL_BLOCK *ecb, int status, const std::string &text) {
  HttpRequest *request = RequestOf(ecb);
  // The extra byte holds the terminating zero, which the memcpy below does not write. If the
  // allocation fails, no page is sent.
  char *copy = static_cast<char *>(TnxKovaCallocMemory(&request->WorkingSet->MemoryRoot, &request->MemoryGroup, 1,
                                                       text.size() + 1, "certpages", __LINE__));
  if (copy == nullptr) return;
  memcpy(copy, text.data(), text.size());
  ecb->dwHttpStatusCode = static_cast<DWORD>(status);
  TnxKovaServerHooks.SendResponsePage(ecb, nullptr, copy);
}

// Writes the digest as upper-case hex pairs joined by colons, without one at the end: 20 bytes of
// SHA-1 give 59 characters, 32 bytes of SHA-256 give 95. A failed digest gives an empty string.
std::string Fingerprint(X509 *certificate, const EVP_MD *digest) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, digest, bytes, &length) != 1) return std::string();
  std::string text;
  char pair[4];
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(pair, sizeof pair, i + 1 < length ? "%02X:" : "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

// The host is pasted into a URL, so only letters, digits, dots and hyphens pass. "host/x",
// "host:81" and "user@host" are refused, which keeps the port and path chosen in GetZRCert fixed.
// Nothing is trimmed, so a single blank is enough for a refusal.
bool IsFetchableHost(const char *host) {
  const size_t length = strlen(host);
  if (length == 0 || length > 255) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = host[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  }
  return true;
}

// Lives on the stack of GetZRCert and is filled by the callback through the client's user object.
// Success stays false on every failure path, so it alone decides which page is sent.
struct FetchState {
  bool Success = false;
  std::string Page;
};

// The second textarea is named "AddZRCert", the entry DecodeZRCertBody looks for, so the
// certificate text returns with the post. The first textarea has no name, so browsers leave the
// printed form out of the post.
std::string FetchedPage(const std::string &body, const std::string &printed) {
  return "<form action=\"/proxy/addZRCert\"method=post><center><b><font size=4 face=Arial><!=Post>Certificate "
         "retrieved.<!/Post></font></b><p> </center>The following certificate was returned from the Quelmar Manager 7 "
         "server.  To add this certificate to the Trusted Certificates List, verify the certificate information, then "
         "click the 'Add Cert' button below.</font><br><br><font size=2 face=Arial><center><b>Certificate "
         "Information:</b><br><textarea ROWS=10 COLS=55>" +
         EscapeHtmlText(printed) +
         "</textarea><br><br><b>Certificate Data:</b><br><textarea name=\"AddZRCert\" ROWS=6 COLS=78>" +
         EscapeHtmlText(body) +
         "</textarea></center></font><p><center><input type=submit value=\"Add Cert\"></center></form>";
}

void GetZRCert(EXTENSION_CONTROL_BLOCK *ecb, const char *host) {
  HttpRequest *request = RequestOf(ecb);
  FetchState state;
  if (IsFetchableHost(host)) {
    const std::string url = std::string("http://") + host + ":280/GetCertificate";
    // The state is read straight after this call and dies with this function, so the code depends
    // on the callback having run by the time the call returns.
    KOVAClientGetUrl(request->WorkingSet, url.c_str(), GetZRCertCallback, &state);
  }
  if (state.Success) {
    SendPage(ecb, 200, state.Page);
    return;
  }
  DebugEventLog(EVENT_SECURITY_ERROR, 1, "Failed retrieving ZR certificate.\n");
  SendPage(ecb, 500, kFetchFailed);
}

// The requested path is only compared, ignoring case, with the rows of the trust list, and it is
// the row's own path that is opened. A path that is not listed leaves stored empty, opens no file
// and ends in the error page.
void ViewCertFile(EXTENSION_CONTROL_BLOCK *ecb, const std::string &path) {
  HttpRequest *request = RequestOf(ecb);
  std::string stored;
  for (const TrustedCertificate &row : TrustListRows(request->WorkingSet))
    if (strcasecmp(row.StoredPath.c_str(), path.c_str()) == 0) stored = row.StoredPath;
  std::string printed;
  X509 *certificate = stored.empty() ? nullptr : ReadTrustedCertificateFile(stored.c_str());
  if (certificate != nullptr) {
    BIO *bio = BIO_new(BIO_s_mem());
    // PrintCertificate takes PEM text, so the certificate is written back to PEM in memory. The
    // data pointer refers to the BIO's own buffer and must be used before BIO_free.
    if (bio != nullptr && PEM_write_bio_X509(bio, certificate) == 1) {
      char *data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      PrintCertificate(std::string_view(data, static_cast<size_t>(n)), &printed);
    }
    BIO_free(bio);
    X509_free(certificate);
  }
  if (printed.empty()) {
    SendPage(ecb, 200, kReadError);
    return;
  }
  SendPage(ecb, 200, "<pre>" + EscapeHtmlText(printed) + "</pre>");
}

void RemoveCertFile(EXTENSION_CONTROL_BLOCK *ecb, const std::string &path) {
  HttpRequest *request = RequestOf(ecb);
  // The path is cut before it is escaped, so the cut cannot fall inside an escape sequence.
  const std::string shown = EscapeHtmlText(path.substr(0, 256));
  // A cross-site link never changes trust.
  const bool removed = IsSameOriginRequest(request) && RemoveTrustedCertificate(request->WorkingSet, path.c_str());
  if (removed) {
    DebugEventLog(EVENT_SECURITY_INFORMATION, 0, "%s removed from the Trusted Certificates List.\n", path.c_str());
    SendPage(ecb, 200,
             "<p><center><b><font size=4 face=Arial><!=Post>Certificate removed.<!/Post></font></b><p>" + shown +
                 " has been removed from the Trusted Certificates List.</center>");
    // Without this call the client context could go on trusting the removed certificate until its
    // next rebuild.
    InitializeClientSSLContext(request->WorkingSet);
    return;
  }
  DebugEventLog(EVENT_SECURITY_ERROR, 1, "Unable to remove %s from the Trusted Certificates list.\n", path.c_str());
  SendPage(ecb, 500,
           "<p><center><b><font size=4 face=Arial><!=Post>Certificate removal error.<!/Post></font></b><p>Unable to "
           "remove " +
               shown + " from the Trusted Certificates list. </center>");
}

}  // namespace

// Example: "AddZRCert=MII%2Bab+c%3D&x=1" is cut at the '&', the plus becomes a blank, and the
// escapes then turn the rest into "MII+ab c=". An entry with nothing after the '=' still returns
// true, with an empty text.
bool DecodeZRCertBody(std::string_view body, std::string *pem) {
  const size_t at = body.find("AddZRCert=");
  if (at == std::string_view::npos) return false;
  std::string_view rest = body.substr(at + 10);
  rest = rest.substr(0, rest.find('&'));
  std::string text(rest);
  // This must come before the escapes are decoded. A real plus arrives as "%2B"; were it decoded
  // first, this loop would turn it into a blank and spoil the base64 text.
  for (char &c : text)
    if (c == '+') c = ' ';
  struct Escape {
    const char *From;
    const char *To;
  } escapes[] = {{"%2F", "/"}, {"%2B", "+"}, {"%3D", "="}, {"%0D%0A", "\r\n"}};
  for (const Escape &e : escapes) {
    std::string out;
    const size_t length = strlen(e.From);
    for (size_t i = 0; i < text.size();) {
      // Near the end fewer than length characters remain; compare then takes what is left and
      // reports a difference, so no bounds check is needed.
      if (text.compare(i, length, e.From) == 0) {
        out += e.To;
        i += length;
      } else {
        out += text[i++];
      }
    }
    text.swap(out);
  }
  *pem = text;
  return true;
}

// Parses the certificate first and prints it from the parsed form, so text that is no certificate
// never reaches the output. On failure *text is left as it was.
bool PrintCertificate(std::string_view pem, std::string *text) {
  // The limit is 65536 * 16 = 1048576 bytes, which keeps the size within the int that
  // BIO_new_mem_buf takes.
  if (pem.size() > kMaxFetched * 16) return false;
  BIO *in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // The PEM reader skips text ahead of the BEGIN line and returns the first certificate; what
  // follows it is not looked at.
  X509 *certificate = in != nullptr ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  if (certificate == nullptr) {
    TrustDebugErrors();
    return false;
  }
  BIO *out = BIO_new(BIO_s_mem());
  bool ok = out != nullptr && X509_print(out, certificate) == 1;
  if (ok) {
    char *data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    // The text is copied here because data points into the output BIO, which is freed below.
    text->assign(data, static_cast<size_t>(n));
    *text += "SHA-256 Fingerprint=" + Fingerprint(certificate, EVP_sha256()) + "\n";
    *text += "SHA1 Fingerprint=" + Fingerprint(certificate, EVP_sha1()) + "\n";
  }
  BIO_free(out);
  X509_free(certificate);
  return ok;
}

DWORD AddZRCertPost(EXTENSION_CONTROL_BLOCK *ecb) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || request->WorkingSet == nullptr) return HSE_STATUS_ERROR;
  // The administrator check alone is not enough: a form on another site could be posted by the
  // administrator's own browser. Refusals are answered with a page, so the return value is still
  // success.
  if (!IsAdministrator(request) || !IsSameOriginRequest(request)) {
    SendPage(ecb, 403, kAccessDenied);
    return HSE_STATUS_SUCCESS;
  }
  // Only the part of the body already in memory is used here, so a post that is not complete there
  // is refused instead of being parsed in part.
  if (ecb->cbAvailable < ecb->cbTotalBytes) {
    DebugEventLog(EVENT_SECURITY_ERROR, 1, "Unable to add certificate.  The supplied data was too large.\n");
    SendPage(ecb, 500, kSizeError);
    return HSE_STATUS_SUCCESS;
  }
  const char *data = reinterpret_cast<const char *>(ecb->lpbData);
  // The body ends at cbAvailable or at the first zero byte, whichever comes first. A null lpbData
  // gives an empty body, which DecodeZRCertBody refuses, and that leads to the default case below.
  const std::string_view body(data != nullptr ? data : "", data != nullptr ? strnlen(data, ecb->cbAvailable) : 0);
  std::string pem;
  const int result = DecodeZRCertBody(body, &pem)
                         ? AddTrustedCertificatePem(request->WorkingSet, pem.data(), pem.size(), true)
                         : TRUST_ADD_FAILED;
  switch (result) {
    case TRUST_ADD_ADDED:
      DebugEventLog(EVENT_SECURITY_INFORMATION, 0, "Certificate successfully added to the Trusted Certificates List.\n");
      // The certificate is stored in either trust mode; outside TRUST_BY_CERT the page adds a
      // warning that the mode has to be changed.
      SendPage(ecb, 200, TnxKovaTrustMode.load() == TRUST_BY_CERT ? kAddedByCert : kAddedWarning);
      InitializeClientSSLContext(request->WorkingSet);
      break;
    case TRUST_ADD_EXISTS:
      DebugEventLog(EVENT_SECURITY_ERROR, 1, "Unable to add certificate.  Certificate already exists.\n");
      SendPage(ecb, 200, kExists);
      break;
    case TRUST_ADD_NOT_VALID_NOW:
      DebugEventLog(EVENT_SECURITY_ERROR, 1, "Unable to add certificate.  The certificate has expired.\n");
      SendPage(ecb, 200, kExpired);
      break;
    default:
      DebugEventLog(EVENT_SECURITY_ERROR, 1, "Unable to add certificate to the Trusted Certificates List.\n");
      SendPage(ecb, 500, kInvalid);
      break;
  }
  return HSE_STATUS_SUCCESS;
}

DWORD ProcessZRCertForm(EXTENSION_CONTROL_BLOCK *ecb, const char *query) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || request->WorkingSet == nullptr) return HSE_STATUS_ERROR;
  // Other sites are not ruled out at this point; RemoveCertFile, the action that changes the list,
  // tests the origin itself.
  if (!IsAdministrator(request)) return HSE_STATUS_AUTHORIZATION;
  const std::string text = query != nullptr ? query : "";
  size_t at = 0;
  // When the last pair ends at text.size(), at becomes size + 1 and the loop stops. An empty query
  // makes one pass over an empty pair.
  while (at <= text.size()) {
    // The text is split while still encoded, so an escaped '&' inside a path stays part of the
    // value.
    size_t end = text.find_first_of("&\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(at, end - at);
    const size_t equals = pair.find('=');
    if (equals != std::string::npos) {
      const std::string name = pair.substr(0, equals);
      std::string value = pair.substr(equals + 1);
      if (!value.empty()) {
        // The value is decoded in place and the new end is returned. The string must be cut there,
        // or leftover characters of the longer encoded form would trail the value.
        char *stop = UnescapeUrlValue(value.data(), "+");
        if (stop != nullptr) value.resize(static_cast<size_t>(stop - value.data()));
      }
      // Only the first recognised pair acts: one response per request.
      if (strcasecmp(name.c_str(), "GetZRCert") == 0) {
        GetZRCert(ecb, value.c_str());
        return HSE_STATUS_SUCCESS;
      }
      if (strcasecmp(name.c_str(), "ViewCertFile") == 0) {
        ViewCertFile(ecb, value);
        return HSE_STATUS_SUCCESS;
      }
      if (strcasecmp(name.c_str(), "RemoveCertFile") == 0) {
        RemoveCertFile(ecb, value);
        return HSE_STATUS_SUCCESS;
      }
    }
    at = end + 1;
  }
  return HSE_STATUS_SUCCESS;
}

// Returns 1 on every path, so the outcome travels only through FetchState. Until the client
// reports completion the calls have no effect.
int GetZRCertCallback(HttpClient *client) {
  if (KOVAClientState(client) != CLIENT_COMPLETE) return 1;
  auto *state = static_cast<FetchState *>(KOVAClientGetUserObject(client));
  if (state == nullptr || KOVAClientStatus(client) != 200) return 1;
  const char *path = KOVAClientCacheFileName(client);
  if (path == nullptr || path[0] == '\0') return 1;
  FILE *file = fopen(path, "rb");
  if (file == nullptr) return 1;
  std::string body(kMaxFetched, '\0');
  // At most 65536 bytes are read and the string shrinks to what arrived. A longer answer is cut,
  // and is accepted only if a whole certificate lies within that part.
  body.resize(fread(body.data(), 1, body.size(), file));
  fclose(file);
  std::string printed;
  if (!PrintCertificate(body, &printed)) {
    if (DebugCategory(DEBUG_SSO_STE)) DebugOutput("GetZRCert=fail\n");
    return 1;
  }
  if (DebugCategory(DEBUG_SSO_STE)) DebugOutput("GetZRCert=success\n");
  state->Page = FetchedPage(body, printed);
  state->Success = true;
  return 1;
}

void InstallCertPageHooks() {
  TnxKovaServerHooks.InitializeClientSSLContext = InitializeClientSSLContext;
}

namespace {
// The initialiser registers the installer at program start, without an explicit call from other
// code.
const bool g_registered = TnxKovaAddHookInstaller(InstallCertPageHooks);
}  // namespace
