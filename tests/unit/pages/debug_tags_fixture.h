// A page request for the debug tags: debug mode switched by the marker file in the
// configuration base, an administrator answer, the method and headers of a browser's
// GET or POST, and a debug-file path handed out by code 2003 with its calls counted.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "debug_texts.h"
#include "foundation/config_base.h"
#include "foundation/debug.h"
#include "pages_fixture.h"
#include "server/header_table.h"

namespace kovatest {

inline bool g_administrator = false;
inline int g_debugPathCalls = 0;
inline std::string g_debugPath;

class DebugTagsTest : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    char base[4096];
    GetConfigurationBase(base, sizeof base);
    marker_ = std::string(base) + "/homepage/debug.frm";
    SetDebugMode(false);
    g_administrator = false;
    g_debugPathCalls = 0;
    g_debugPath.clear();
    TnxKovaMappingHooks.IsAdministrator = [](HttpRequest *) { return g_administrator; };
    TnxKovaMappingHooks.GetDebugFileName = [](HttpRequest *, char *buffer, size_t capacity) {
      ++g_debugPathCalls;
      snprintf(buffer, capacity, "%s", g_debugPath.c_str());
    };
    Get("");
  }
  void TearDown() override {
    SetDebugMode(false);
    DebugSetEventLogPath(nullptr);
    DebugResetState();
    PagesTest::TearDown();
  }

  void SetDebugMode(bool on) {
    if (on) {
      ASSERT_TRUE(WriteFile(marker_, "debug page"));
    } else {
      ::unlink(marker_.c_str());
    }
  }

  // The request as a GET with query, or a POST with body, and its headers. The form
  // data is taken afresh.
  void Get(const char *query, std::vector<std::pair<const char *, const char *>> headers = {}) {
    Request("GET", METHOD_GET, "GET /debug.htm HTTP/1.1", headers);
    ecb()->lpszQueryString = const_cast<char *>(query);
    ecb()->lpbData = nullptr;
    ecb()->cbAvailable = 0;
  }
  void Post(const std::string &body, std::vector<std::pair<const char *, const char *>> headers = {},
            const char *line = "POST /debug.htm HTTP/1.1") {
    Request("POST", METHOD_POST, line, headers);
    body_ = body;
    ecb()->lpszQueryString = const_cast<char *>("");
    ecb()->lpbData = reinterpret_cast<unsigned char *>(body_.data());
    ecb()->cbAvailable = static_cast<DWORD>(body_.size());
  }

  // Runs a handler as the page engine does; the status it set is in status_.
  std::string Run(TagHandler handler, int stamp = 0, int *result = nullptr) {
    g_printed.clear();
    ecb()->dwHttpStatusCode = 0;
    const int r = handler(ecb(), CapturePrint, stamp);
    status_ = ecb()->dwHttpStatusCode;
    if (result != nullptr) *result = r;
    return g_printed;
  }

  std::string marker_;
  std::string body_;
  DWORD status_ = 0;

 private:
  void Request(const char *method, int32_t code, const char *line,
               const std::vector<std::pair<const char *, const char *>> &headers) {
    ecb()->lpszMethod = const_cast<char *>(method);
    request_->Method = code;
    request_->RequestLine = const_cast<char *>(line);
    request_->FormDataCopies = nullptr;
    request_->Headers = nullptr;
    AddHeaderEntry(&ws_->MemoryRoot, &request_->MemoryGroup, &request_->Headers, "Host", "server:2381", HEADER_APPEND);
    for (const auto &[name, value] : headers)
      AddHeaderEntry(&ws_->MemoryRoot, &request_->MemoryGroup, &request_->Headers, name, value, HEADER_APPEND);
  }
};

}  // namespace kovatest
