// The texts of a response that depend on nothing but their facts: reason phrases,
// the status line, the header lines in their order, the built-in "HTTP Server
// Response" page, and the form name a page text asks for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

constexpr size_t kStatusTextSize = 80;

// The reason phrase of code, at most 79 characters. With output NULL a buffer of the
// calling thread is used (valid until its next call).
char *GetHttpStatusText(int code, char *output);

// "HTTP/1.0 200 Ok"; the version is 1.minor when http11 (the extension speaks 1.1).
std::string FormatStatusLine(int status, bool http11, int minorVersion);

// What the header lines after the status line are made of.
struct ResponseHeaderFacts {
  int status = 200;
  const char *realm = nullptr;        // for 401
  const char *date = nullptr;         // an HTTP date
  bool hasBody = false;               // a ResponseBuffer or a non-empty ResponsePath
  const char *contentType = nullptr;  // NULL: no line
  long contentLength = 0;             // 0: no line
  const char *setCookie = nullptr;    // NULL: no line
  bool emptyBody = false;             // "Content-length: 0" for a status sent without a body
  std::vector<std::pair<std::string, std::string>> extraHeaders;  // pairs without a value are left out
};

// The header lines in the order they go out, without line ends and without the
// empty line that ends the header.
std::vector<std::string> ResponseHeaderLines(const ResponseHeaderFacts &facts);

// The built-in page every status page and message page uses.
extern const char kResponsePageTemplate[];

// The form a page text names with "<!.DOCFORM=name>".
enum class DocFormKind {
  kNone,     // no DOCFORM: the page gets a unique form file
  kNamed,    // a usable name: the page gets the named form file
  kRefused,  // a name that cannot be a file name (empty, longer than 8, other characters)
};
// name receives the usable name (kNamed only).
DocFormKind FindDocFormName(std::string_view text, std::string *name);
