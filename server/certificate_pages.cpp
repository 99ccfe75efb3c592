// The certificate pages of the administrator: the request page shows the PKCS #10
// request for the server key (escaped, as it goes into a rendered page); the import
// page installs the certificate of a CA's PKCS #7 answer that belongs to the key.
#include "server/certificate_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/mapping_hooks.h"
#include "server/server_certificate.h"
#include "server/server_hooks.h"

namespace {

// Answers the two certificate pages of the administrator. Both check the login first, then call
// the certificate code under CS_FORM, so that one request cannot replace the key's files while
// another uses them, and send their page after leaving it. Errors are answered with a page and a
// status of their own, so the caller sees a handled request; only a null control block returns
// HSE_STATUS_ERROR.
constexpr const char kLabel[] = "server";
// Longer request files are cut here without an error.
constexpr size_t kRequestTextLimit = 3999;

constexpr const char kAccessDenied[] =
    "<p><center><b><font size=4>ACCESS DENIED - Administrator login required.</font></b></center>";
constexpr const char kRequestError[] =
    "<p><center><b><!=Post>PKCS #10 Certificate Request Error<!/Post></b></center><p><!=PostExplanation> The "
    "PKCS #10 Certificate Request File could not be created.<!/PostExplanation>";
constexpr const char kSizeError[] =
    "<p><center><b><font size=4 face=Arial><!=Post>PKCS #7 Certificate Import Error<!/Post></font></b></center><p>"
    "<center><!=PostSizeError>The supplied PKCS #7 data was too large.  The maximum size currently supported is "
    "48K.</center><!/PostSizeError>";
constexpr const char kImported[] =
    "<p><center><b><font size=4 face=Arial> The Certificate has been successfully imported from the PKCS #7 "
    "data.</font></b></center><p><font size=2 face=Arial>In order to have the HTTP server use this new "
    "certificate, the server needs to be restarted.  Any browser that had recently established an HTTPS session "
    "with the server will also need to be closed and restarted</font><p>";
constexpr const char kImportError[] =
    "<p><center><b><font size=4 face=Arial><!=Post>PKCS #7 Certificate Import Error<!/Post></font></b></center><p>"
    "<center><!=PostExplanation>The Certificate could not be imported from the supplied PKCS #7 data.</center><p>"
    "<p><b><dd><font color='red'>Check the following:</font></dd></b><br><dd>- Make sure that the input text was "
    "base64 encoded PKCS #7 data (not an actual certificate).</dd><br><dd>- Make sure that the input PKCS #7 data "
    "was intended for this server (not another server).</dd><p><!/PostExplanation>";

// Sets the status before the page is sent. For 200 the control block keeps the status it already
// has. The result is success for error pages too, since the request has been answered.
DWORD Answer(EXTENSION_CONTROL_BLOCK *ecb, DWORD status, const std::string &text) {
  if (status != 200) ecb->dwHttpStatusCode = status;
  TnxKovaServerHooks.SendResponsePage(ecb, nullptr, text.c_str());
  return HSE_STATUS_SUCCESS;
}

bool IsAdministrator(EXTENSION_CONTROL_BLOCK *ecb) {
  auto *request = static_cast<HttpRequest *>(ecb->ConnID);
  // A request without a record behind ConnID counts as not logged in.
  return request && TnxKovaMappingHooks.IsAdministrator(request);
}

void ReplaceAll(std::string &text, const char *from, const char *to) {
  const size_t length = strlen(from);
  // The search goes on behind the inserted text, so a replacement is never examined again.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += strlen(to))
    text.replace(at, length, to);
}

// At most the limit of the request file's bytes; false when it cannot be read.
bool ReadRequestText(std::string *text) {
  const int fd = open(CertificateFilePath("req_cr.pem").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[kRequestTextLimit];
  size_t used = 0;
  ssize_t n;
  while (used < sizeof buffer && (n = read(fd, buffer + used, sizeof buffer - used)) > 0) used += static_cast<size_t>(n);
  close(fd);
  text->assign(buffer, used);
  return true;
}

}  // namespace

// The blanks must come first: done after "%2B", the step would turn the decoded '+' signs of the
// base64 text into blanks too. "MII%2Ba+b%3D&x=1" becomes "MII+a b=". Escapes are matched in upper
// case only, so "%2f" stays as it is.
std::string DecodePkcs7Field(std::string value) {
  for (char &c : value)
    if (c == '+') c = ' ';
  ReplaceAll(value, "%2F", "/");
  ReplaceAll(value, "%2B", "+");
  ReplaceAll(value, "%3D", "=");
  ReplaceAll(value, "%0D%0A", "\r\n");
  // Cutting after the decoding is possible because "%26" is not decoded: an '&' found here is one
  // that the browser sent as a separator.
  const size_t ampersand = value.find('&');
  if (ampersand != std::string::npos) value.resize(ampersand);
  return value;
}

DWORD CertificateRequestPage(EXTENSION_CONTROL_BLOCK *ecb) {
  if (!ecb) return HSE_STATUS_ERROR;
  // Asked before CS_FORM: the user check comes earlier in the lock order.
  if (!IsAdministrator(ecb)) return Answer(ecb, 403, kAccessDenied);
  std::string request;
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  // The file is read only after CreatePKCS10 returned 0, and inside the same critical section, so
  // the page shows the request just made.
  const bool made = CreatePKCS10() == 0 && ReadRequestText(&request);
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
  if (!made) return Answer(ecb, 500, kRequestError);
  std::string page =
      "<p><center><b><font size=4 face=Arial> The PKCS #10 Certificate Request data has been successfully "
      "generated.</font></b></center>"
      "<p><center><font size=2 face=Arial>This data is base64 encoded.  Cut and paste the Certificate Request text "
      "below into "
      "the appropriate request medium that your Certificate Authority (CA) requires (i.e. a file, an email, a "
      "browser, etc.)</font></center> <p>"
      "<form>"
      "<center><textarea name=\"pkcs7_data\" ROWS=13 COLS=64>";
  // The page is rendered by the page engine: the file's text goes in as plain text.
  page += EscapeHtmlText(request);
  page += "</textarea></center></form>";
  return Answer(ecb, 200, page);
}

DWORD CertificateImportPage(EXTENSION_CONTROL_BLOCK *ecb) {
  if (!ecb) return HSE_STATUS_ERROR;
  if (!IsAdministrator(ecb)) return Answer(ecb, 403, kAccessDenied);
  // cbAvailable counts the bytes already in lpbData. A body that arrived only in part is refused
  // instead of read further, as a cut certificate could not be imported.
  if (ecb->cbTotalBytes > ecb->cbAvailable) {
    DebugEventLog(EVENT_SECURITY_ERROR, 1, "Unable to extract the certificate from the imported PKCS #7 file.\n");
    return Answer(ecb, 500, kSizeError);
  }
  std::string body;
  // The length is given because an ISAPI body has no terminator.
  if (ecb->lpbData) body.assign(reinterpret_cast<const char *>(ecb->lpbData), ecb->cbAvailable);
  static constexpr char kField[] = "pkcs7_data=";
  const size_t at = body.find(kField);
  if (at == std::string::npos) return Answer(ecb, 400, kImportError);
  // sizeof counts the terminator, so the value starts 11 characters behind the match, just after
  // the '='.
  const std::string text = DecodePkcs7Field(body.substr(at + sizeof kField - 1));
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  const int failed = ImportPKCS7Certificate(text.c_str());
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
  return failed ? Answer(ecb, 500, kImportError) : Answer(ecb, 200, kImported);
}
