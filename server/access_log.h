// The access log "CONFIG.LOG": one line per status line sent, when the
// RequestLogging option is on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct HttpRequest;

struct AccessLogFacts {
  uint32_t clientAddress = 0;  // as stored: first address byte lowest
  int socket = 0;
  int status = 0;
  const char *extensionName = nullptr;
  const char *sessionUser = nullptr;
  const char *sessionGroup = nullptr;
  const char *userGroup = nullptr;
  std::string_view requestLine;
};

// The line with its CRLF. The values of the query entries password, confpassword and
// TKN are written "***", and control bytes as "%XX".
std::string FormatAccessLogLine(const AccessLogFacts &facts);

// The request line as the log shows it (masking as above).
std::string MaskRequestLine(std::string_view requestLine);

// Appends the line for this status to "<RequestLog>/CONFIG.LOG" when RequestLogging is
// on and the instance has a log directory; a file that cannot be opened drops it.
void WriteAccessLogLine(HttpRequest *request, int status);
