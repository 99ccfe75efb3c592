// Readers of the options while another thread changes them: logins checked while the
// IP sets are rebuilt, requests choosing their language while DefaultLanguage changes.
#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "options_fixture.h"
#include "request_harness.h"
#include "server/url_mapping.h"

namespace {

using kovatest::OptionsTest;

TEST_F(OptionsTest, LoginsWhileTheSetsAreRebuilt) {
  Apply("IPRestriction", "on");
  Apply("AdministratorIPInclude", "10.0.0.1-10.0.0.20");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      Apply("AdministratorIPInclude", i % 2 ? "10.0.0.1-10.0.0.9,10.0.1.1" : "10.0.0.1-10.0.0.20");
      Apply("AdministratorIPExclude", i % 2 ? "10.0.0.30" : "");
    }
    stop = true;
  });
  int checks = 0;
  while (!stop || checks < 100) {
    // Inside both forms of the include list and never excluded.
    EXPECT_FALSE(IsAddressIPRestricted(ws, inet_addr("10.0.0.5"), "admin"));
    EXPECT_TRUE(IsAddressIPRestricted(ws, inet_addr("10.0.0.30"), "admin"));
    ++checks;
  }
  writer.join();
}

TEST_F(OptionsTest, LanguageChosenWhileItChanges) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) Apply("DefaultLanguage", i % 2 ? "ger" : "French");
    stop = true;
  });
  HttpRequest *request = kovatest::NewBareRequest(ws, -1, "127.0.0.1", "test");
  int checks = 0;
  while (!stop || checks < 100) {
    SelectRequestLanguage(request, nullptr);
    const std::string language = request->Language ? request->Language : "";
    EXPECT_TRUE(language == "GER" || language == "FRE" || language == GetSystemLanguageCode()) << language;
    ++checks;
  }
  writer.join();
  TnxKovaClearPool(ws->MemoryRoot, request->MemoryGroup, "test", __LINE__);
}

}  // namespace
