// An instance on 127.0.0.1 with the page engine installed and two registered
// extensions, "/Agent" on this instance's port and "/Remote" on a closed one (an owner
// that does not answer), for the tag routes' tests: each call runs the built-in
// procedure on a request of its own, so threads may call at once.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <string>

#include "../pages/pages_fixture.h"
#include "agents/proxy_extension.h"
#include "loopback.h"
#include "pages/exported_tag_tables.h"
#include "tnxkova/tags.h"

namespace kovatest {

// What one call of the procedure left behind.
struct TagRouteCall {
  DWORD result = 0;
  std::string sent;              // every byte that reached the client
  bool keptRows = false;         // the request still pointed at a user table afterwards
  std::string Body() const {
    const size_t end = sent.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : sent.substr(end + 4);
  }
};

class ProxyTagsTest : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    ws_->HostNetIp = inet_addr("127.0.0.1");
    snprintf(extension_.HostInetAddress, sizeof extension_.HostInetAddress, "127.0.0.1");
    Register("/Agent", "2301");
    Register("/Remote", std::to_string(ClosedLoopbackPort()).c_str());
  }

  void Register(const char *name, const char *port) {
    KOVAIsapiReference record;
    TnxKovaInitIsapiReference(&record);
    snprintf(record.Name, sizeof record.Name, "%s", name);
    snprintf(record.UrlBase, sizeof record.UrlBase, "%s", extensionBase_.c_str());
    snprintf(record.HostInetPort, sizeof record.HostInetPort, "%s", port);
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    ASSERT_EQ(TnxKovaRegisterIsapiReference(ws_, &record, nullptr), 0);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }

  // A GET of path with the query, through the built-in procedure, on a fresh request
  // that is released afterwards; thread tells the rendered files of calls apart.
  TagRouteCall Call(const char *path, const char *query, int thread = 7) {
    TagRouteCall call;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      ADD_FAILURE() << "socketpair";
      return call;
    }
    HttpRequest *request = NewBareRequest(ws_, pair[0], "127.0.0.1", "test");
    request->MajorVersion = 1;
    request->StatusCode = 200;
    request->Method = METHOD_GET;
    request->Extension = &extension_;
    request->Thread = thread;
    std::string pathInfo = path, queryText = query, translated = "/nowhere/page.htm";
    EXTENSION_CONTROL_BLOCK *ecb = static_cast<EXTENSION_CONTROL_BLOCK *>(TnxKovaCallocMemory(
        &ws_->MemoryRoot, &request->MemoryGroup, 1, sizeof(EXTENSION_CONTROL_BLOCK), "test", __LINE__));
    ecb->cbSize = sizeof *ecb;
    ecb->ConnID = request;
    ecb->ServerSupportFunction = TnxKovaServerHooks.ServerSupportFunction;
    ecb->lpszMethod = const_cast<char *>("GET");
    ecb->lpszQueryString = queryText.data();
    ecb->lpszPathInfo = pathInfo.data();
    ecb->lpszPathTranslated = translated.data();
    request->ControlBlock = ecb;
    call.result = TnxKovaGenericProxyServer(ecb);
    call.keptRows = request->FormArguments != nullptr;
    char buffer[4096];
    for (ssize_t n; (n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) call.sent.append(buffer, n);

    EndTestRequest(request, pair[1]);
    return call;
  }

  // The nodes of the list, counted under the lock.
  int Nodes() {
    int count = 0;
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    for (ExportedTagTable *table = ws_->ExportedTagTables; table != nullptr; table = table->Next) ++count;
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    return count;
  }
};

}  // namespace kovatest
