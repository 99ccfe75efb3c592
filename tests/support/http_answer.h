// A raw HTTP answer split into its status line, header lines and body, for tests that
// read what a running instance sent.
#pragma once

#include <string>

namespace kovatest {

struct HttpAnswer {
  std::string status;    // the first line, without CRLF
  std::string headers;   // the lines after it up to the blank line, each with CRLF
  std::string body;      // everything behind the blank line
  int status_lines = 0;  // lines that begin "HTTP/1."
  bool complete = false; // a blank line ended the head
};

inline HttpAnswer ParseHttpAnswer(const std::string &bytes) {
  HttpAnswer a;
  const size_t first = bytes.find("\r\n");
  const size_t end = bytes.find("\r\n\r\n");
  a.status = bytes.substr(0, first);
  if (first != std::string::npos && end != std::string::npos) {
    a.headers = bytes.substr(first + 2, end + 2 - (first + 2));
    a.body = bytes.substr(end + 4);
    a.complete = true;
  }
  for (size_t at = 0; at < bytes.size();) {
    if (bytes.compare(at, 7, "HTTP/1.") == 0) ++a.status_lines;
    const size_t next = bytes.find('\n', at);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return a;
}

}  // namespace kovatest
