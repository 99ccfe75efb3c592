// Reason phrases, the status line, the order of the header lines, the built-in
// response page and the DOCFORM rule of the response writer.
#include "server/response_text.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Builds the text parts of a response head from plain values and finds the form name inside a page
// text; nothing here sends, and the response writer puts the results on the connection.
// FormatStatusLine takes its phrase from GetHttpStatusText, which searches the table and falls
// back to a class name for codes it does not hold. ResponseHeaderLines and FindDocFormName work
// from their arguments alone, so they can be called in any order. The only state kept between
// calls is the per-thread buffer of GetHttpStatusText.
struct ReasonPhrase {
  int code;
  const char *text;
};

// 410 and 411-414 keep the texts the system has always sent.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocol"},
    {200, "Ok"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Length Required"},
    {411, "Precondition Failed"},
    {412, "Request Entity Too Large"},
    {413, "Request Uri Too Large"},
    {414, "Unsupported Media Type"},
    {450, "Nym Login Required"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service unavailable"},
    {504, "Gateway Timeout"},
    {505, "Version Not Supported"},
    {510, "Not Extended"},
};

// Integer division leaves the hundreds digit: 299 / 100 is 2, "Success", while 42 and 600 end in
// "Reserved".
const char *StatusClassName(int code) {
  switch (code / 100) {
    case 1: return "Informational";
    case 2: return "Success";
    case 3: return "Redirection";
    case 4: return "Client Error";
    case 5: return "Server Error";
    default: return "Reserved";
  }
}

// Plain ASCII ranges, so the answer does not depend on the locale. Dots, slashes and bytes above
// 127 all fail, whether char is signed or not.
bool IsFormNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// A caller's buffer must hold kStatusTextSize bytes, because snprintf is bounded by that constant
// and not by the buffer's real size.
char *GetHttpStatusText(int code, char *output) {
  thread_local char own[kStatusTextSize];
  char *out = output != nullptr ? output : own;
  for (const ReasonPhrase &phrase : kReasonPhrases) {
    if (phrase.code == code) {
      snprintf(out, kStatusTextSize, "%s", phrase.text);
      return out;
    }
  }
  // Negative codes have no hundreds digit of 0-5 either.
  const char *className = code < 0 ? "Reserved" : StatusClassName(code);
  // Code 299 is not in the table and gives "Status Code Class, Success, Code 299". Even the
  // longest class name with the widest int stays well under the 80 bytes.
  snprintf(out, kStatusTextSize, "Status Code Class, %s, Code %d", className, code);
  return out;
}

std::string FormatStatusLine(int status, bool http11, int minorVersion) {
  char reason[kStatusTextSize];
  char line[160];
  // The phrase goes to the local buffer, which leaves a text the caller got earlier from the
  // thread's own buffer untouched. Status 404 with http11 and minor version 1 gives "HTTP/1.1 404
  // Not Found"; without http11 minorVersion is ignored and 0 is written.
  snprintf(line, sizeof line, "HTTP/%d.%d %3d %s", 1, http11 ? minorVersion : 0, status,
           GetHttpStatusText(status, reason));
  return line;
}

std::vector<std::string> ResponseHeaderLines(const ResponseHeaderFacts &facts) {
  std::vector<std::string> lines;
  if (facts.status == 401) {
    lines.push_back(std::string("WWW-Authenticate: Basic realm=\"") + (facts.realm ? facts.realm : "") + "\"");
  }
  // The Date line is made even for a null date, then with an empty value.
  lines.push_back(std::string("Date: ") + (facts.date ? facts.date : ""));
  lines.push_back("Server: TarnexHTTPServer/5.94");
  // A 401 gets neither type nor length here, even when a body was prepared for it.
  if (facts.status != 401 && facts.hasBody) {
    if (facts.contentType != nullptr) lines.push_back(std::string("Content-type: ") + facts.contentType);
    if (facts.contentLength != 0) lines.push_back("Content-length: " + std::to_string(facts.contentLength));
  }
  // Not tied to the test above: a caller that set emptyBody together with a body of non-zero
  // length would get two Content-length lines.
  if (facts.emptyBody) lines.push_back("Content-length: 0");
  if (facts.setCookie != nullptr) lines.push_back(std::string("Set-Cookie: ") + facts.setCookie);
  // Extra headers come last and in the order given. A repeated name yields a line for each pair,
  // so nothing is merged or replaced.
  for (const auto &[name, value] : facts.extraHeaders) {
    if (!name.empty() && !value.empty()) lines.push_back(name + ": " + value);
  }
  return lines;
}

// Takes the first marker in the text, in upper or lower case. A refused name ends the search; a
// later marker is not tried. The caller must keep kNone and kRefused apart: SendHttpForm invents a
// unique file for the first and skips the form step for the second.
DocFormKind FindDocFormName(std::string_view text, std::string *name) {
  static constexpr std::string_view kMarker = "<!.DOCFORM=";
  if (text.size() < kMarker.size()) return DocFormKind::kNone;
  size_t at = std::string_view::npos;
  // The bound keeps the comparison inside the view, which need not end in a null byte. The marker
  // has 11 characters, so in a text of 20 the last start tried is 9.
  for (size_t i = 0; i + kMarker.size() <= text.size(); ++i) {
    if (strncasecmp(text.data() + i, kMarker.data(), kMarker.size()) == 0) {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return DocFormKind::kNone;
  std::string_view rest = text.substr(at + kMarker.size());
  // Without a closing '>' the whole remaining text is the candidate, which the length test below
  // refuses unless 8 characters or fewer are left.
  size_t end = rest.find('>');
  std::string_view candidate = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
  // The name becomes a file name in the user's cache: only short plain names, so that
  // "../../ab" or "a/b" never leaves the cache directory.
  if (candidate.empty() || candidate.size() > 8) return DocFormKind::kRefused;
  for (char c : candidate) {
    if (!IsFormNameCharacter(c)) return DocFormKind::kRefused;
  }
  // Written only on success; on kNone and kRefused the caller's string keeps its old value.
  if (name != nullptr) name->assign(candidate);
  return DocFormKind::kNamed;
}

// The marker names the form "tnxhsrf", whose 7 characters pass FindDocFormName, so pages made from
// this text share one named form file. A name over 8 characters would be refused, and SendHttpForm
// would then leave the text with its "<!" tags unprocessed.
const char kResponsePageTemplate[] =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\">\r\n"
    "<!.DOCFORM=tnxhsrf><html><head><title><!=Title>HTTP Server Response<!/Title>\r\n"
    "</title>\r\n"
    "<meta http-equiv=\"pragma\" content=\"no-cache\">\r\n"
    "<meta http-equiv=\"expires\" content=\"Tue, 01 Jan 1981 01:00:00 GMT\">\r\n"
    "<meta http-equiv=\"content-type\" content=\"text/html; charset=<!=CharSet>iso-8859-1<!/CharSet>\">\r\n"
    "</head><body bgcolor=#FFFFFF background=/webbum.gif><table border=0 width=100%>\r\n"
    "<tr><td width=50%><b><!=HttpStatus>HTTP Status<!/HttpStatus> <!.StringHttpRequest=StatusCode>, <!.StringHttpRequest=StatusPhrase></b>\r\n"
    "<font size=1 face=Arial><br><b><!=User>User:<!/User> </b><!.StringHttpRequest=UserId>\r\n"
    "<br><b><!=Group>Group: <!/Group></b><!.StringHttpRequest=UserGroup>\r\n"
    "<br><b><!=Request>Request: <!/Request></b><!.StringHttpRequest=Url>\r\n"
    "</font></td><td align=right><font size=2 face=Arial><b><!.StringSystemName></b></font><font size=1 face=Arial><b>\r\n"
    "<SCRIPT LANGUAGE=JavaScript>\r\n"
    "<!-- \r\n"
    "<!.ObjectIpAddresses>for(var i = 0;i < NetworkIpAddressCount;i++)\r\n"
    "{\r\n"
    "document.writeln('<br>'+NetworkIpAddresses[i].Address);\r\n"
    "}\r\n"
    "var date = new Date();\r\n"
    "document.writeln('<br>'+date.toLocaleString());\r\n"
    "// -->\r\n"
    "</SCRIPT>\r\n"
    "</font></b></td></tr></table>\r\n"
    "<script language=JavaScript>\r\n"
    "if( window.name != 'CHPHeaderFrame' && window.name != 'CHPDataFrame' )\r\n"
    "{\r\n"
    "document.writeln('<center>');\r\n"
    "document.writeln('<a href=/><b><em><!=DeviceHome>Device Home<!/DeviceHome></em></b></a> &nbsp;&nbsp;');\r\n"
    "document.writeln('<a href=/ onclick=\"history.back(); return false\"><b><em><!=PreviousPage>Previous Page<!/PreviousPage></em></b></a>');\r\n"
    "document.writeln('</center>');\r\n"
    "}\r\n"
    "</script>\r\n"
    "<!.StringHttpRequest=Response><hr><font size=1 face=Arial><!=Copyright><b>HTTP Server Version <!.StringWorkingSet=HTTPServerVersion><br><!.StringCopyrightNotice></b><!/Copyright></font></body></html>";
