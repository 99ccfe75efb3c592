// The bytes of four response heads as the server sent them before its write path was
// changed: a 200 for a file, a 404 status page, a 401 and a 304. The Date value is
// masked as "<date>". With the document files they are answered from.
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <string>

namespace kovatest {

// The file of the 200 and 304 answers; its time is fixed so that its Last-modified
// (and the If-Modified-Since that matches it) is known.
constexpr const char kHeadFile[] = "a.htm";
constexpr size_t kHeadFileSize = 1024;
constexpr time_t kHeadFileTime = 978307200;  // Mon, 01 Jan 2001 00:00:00 GMT

struct HeadCase {
  const char *name;
  const char *request;
  const char *head;
  const char *body;  // MD5 of the bytes behind the head
};

inline const HeadCase kHeadCases[] = {
    {"200", "GET /a.htm HTTP/1.0\r\n\r\n",
     "HTTP/1.0 200 Ok\r\nDate: <date>\r\nServer: TarnexHTTPServer/5.94\r\nContent-type: text/html\r\n"
     "Content-length: 1024\r\n\r\n",
     "AC685D7CDABCF1579F488BDFB1659251"},
    {"404", "GET /missing.htm HTTP/1.0\r\n\r\n",
     "HTTP/1.0 404 Not Found\r\nDate: <date>\r\nServer: TarnexHTTPServer/5.94\r\nContent-type: text/html\r\n"
     "Content-length: 1817\r\n\r\n",
     "967728F7CC11B9DD6122D59761B08574"},
    {"401", "GET /secret.htm HTTP/1.0\r\n\r\n",
     "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"TarnexKOVDRealm\"\r\nDate: <date>\r\n"
     "Server: TarnexHTTPServer/5.94\r\n\r\n",
     "967728F7CC11B9DD6122D59761B08574"},
    {"304", "GET /a.htm HTTP/1.0\r\nIf-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n\r\n",
     "HTTP/1.0 304 Not Modified\r\nDate: <date>\r\nServer: TarnexHTTPServer/5.94\r\nContent-type: text/html\r\n"
     "Content-length: 1817\r\n\r\n",
     "D41D8CD98F00B204E9800998ECF8427E"},
};

// The document files the cases are answered from, in dir.
inline void WriteHeadFixtureFiles(const std::string &dir) {
  const std::string path = dir + "/" + kHeadFile;
  std::ofstream(path) << std::string(kHeadFileSize, 'k');
  std::ofstream(dir + "/secret.htm") << "secret";
  utimbuf times{kHeadFileTime, kHeadFileTime};
  utime(path.c_str(), &times);
}

// The bytes behind the head of an answer.
inline std::string BodyAfterHead(const std::string &answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The head of an answer (up to and with its empty line), the Date value masked.
inline std::string MaskedHead(const std::string &answer) {
  const size_t end = answer.find("\r\n\r\n");
  std::string head = end == std::string::npos ? answer : answer.substr(0, end + 4);
  const size_t date = head.find("\r\nDate: ");
  if (date != std::string::npos) {
    const size_t from = date + 8;
    head.replace(from, head.find("\r\n", from) - from, "<date>");
  }
  return head;
}

}  // namespace kovatest
