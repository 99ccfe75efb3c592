// Query selection of the login redirection.
#include "server/login_redirect.h"

#include <strings.h>

namespace {

// Cuts the login entry out of a query, but just for the two pages tested below; FindNoCase serves
// both the page test and the search for the entry, and gives npos when nothing matches.
size_t FindNoCase(std::string_view text, std::string_view pattern) {
  if (pattern.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + pattern.size() <= text.size(); ++i) {
    if (strncasecmp(text.data() + i, pattern.data(), pattern.size()) == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string LoginRedirectQuery(std::string_view fullUri, std::string_view query) {
  std::string out(query);
  if (query.empty()) return out;
  if (FindNoCase(fullUri, "/tnxopts.htm") == std::string_view::npos &&
      FindNoCase(fullUri, "/tnxdev.htm") == std::string_view::npos) {
    return out;
  }
  size_t at = FindNoCase(out, "Login=");
  if (at == std::string_view::npos) return out;
  size_t end = out.find(';', at);
  // For "a=1;Login=x;b=2", at is 4 and end is 11, so 8 characters go and "a=1;b=2" remains.
  out.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
  return out;
}
