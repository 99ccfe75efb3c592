// The access log. The line format is the system's own; what it shows of the request
// line is masked: a login by GET carries its password in the query, and a bare CR
// survives the line reader and would start a forged line in the log.
#include "server/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "foundation/os_shared_file.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

namespace {

bool IsSecretName(std::string_view name) {
  static constexpr std::string_view kSecrets[] = {"password", "confpassword", "TKN"};
  for (std::string_view secret : kSecrets) {
    if (name.size() == secret.size() && strncasecmp(name.data(), secret.data(), name.size()) == 0) return true;
  }
  return false;
}

void AppendEscaped(std::string &out, std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string MaskRequestLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 8);
  size_t query = line.find('?');
  if (query == std::string_view::npos) {
    AppendEscaped(out, line);
    return out;
  }
  AppendEscaped(out, line.substr(0, query + 1));
  size_t i = query + 1;
  // Entries run to '&' or ';'; the query ends at the blank before the version.
  while (i < line.size()) {
    size_t end = i;
    while (end < line.size() && line[end] != '&' && line[end] != ';' && line[end] != ' ') ++end;
    std::string_view entry = line.substr(i, end - i);
    size_t equals = entry.find('=');
    if (equals != std::string_view::npos && IsSecretName(entry.substr(0, equals))) {
      AppendEscaped(out, entry.substr(0, equals + 1));
      out += "***";
    } else {
      AppendEscaped(out, entry);
    }
    if (end >= line.size()) break;
    if (line[end] == ' ') {
      AppendEscaped(out, line.substr(end));
      break;
    }
    out += line[end];
    i = end + 1;
  }
  return out;
}

std::string FormatAccessLogLine(const AccessLogFacts &facts) {
  char head[64];
  snprintf(head, sizeof head, "%08X[%3d] %3d ", facts.clientAddress, facts.socket, facts.status);
  std::string line = head;
  auto text = [](const char *value) { return std::string_view(value != nullptr ? value : ""); };
  AppendEscaped(line, text(facts.extensionName));
  line += ' ';
  AppendEscaped(line, text(facts.sessionUser));
  line += ':';
  AppendEscaped(line, text(facts.sessionGroup));
  line += ' ';
  AppendEscaped(line, text(facts.userGroup));
  line += ' ';
  line += MaskRequestLine(facts.requestLine);
  line += "\r\n";
  return line;
}

void WriteAccessLogLine(HttpRequest *request, int status) {
  WorkingSet *ws = request->WorkingSet;
  if (ws == nullptr || (ws->Flags.load() & OPTION_REQUEST_LOGGING) == 0) return;
  if (ws->RequestLog == nullptr || ws->RequestLog[0] == '\0') return;
  std::string path = std::string(ws->RequestLog) + "/CONFIG.LOG";
  AccessLogFacts facts;
  facts.clientAddress = request->ClientAddress;
  facts.socket = request->LogSocket;
  facts.status = status;
  // The request holds its record, so the name stays valid while it is copied.
  char name[sizeof(request->Extension->Name)] = {0};
  if (request->Extension != nullptr) memcpy(name, request->Extension->Name, sizeof name - 1);
  facts.extensionName = name;
  TnxKovaServerHooks.SessionUserAndGroup(request, &facts.sessionUser, &facts.sessionGroup);
  facts.userGroup = request->UserGroup;
  facts.requestLine = request->RequestLine != nullptr ? request->RequestLine : "";
  std::string line = FormatAccessLogLine(facts);
  int fd = TnxKovaOpenSharedFileWithWait(path.c_str(), O_CREAT | O_APPEND | O_RDWR | O_CLOEXEC, SH_DENYRW, 0600, 3);
  if (fd < 0) return;
  // One write per line, so lines of other writers never interleave within it.
  ssize_t written;
  do written = write(fd, line.data(), line.size());
  while (written < 0 && errno == EINTR);
  close(fd);
}
