// The security check of a request reads its extension's property array while the
// host registers the extension again, which replaces that array.
#include <atomic>
#include <thread>

#include "mapping_fixture.h"
#include "server/extension_registry.h"
#include "server/support_function.h"
#include "tnxkova/extension.h"

namespace kovatest {
namespace {

using SupportConcurrency = MappingTest;

TEST_F(SupportConcurrency, CheckSecurityWhileTheHostRegistersAgain) {
  char name[] = "P";
  KOVAProperty properties[2] = {};
  properties[0].Size = sizeof(KOVAProperty);
  properties[0].Name = name;
  properties[0].ReadAccess = 1;
  KOVAIsapiExtension e{};
  e.Size = sizeof e;
  snprintf(e.Name, sizeof e.Name, "/t");
  e.PropertiesCount = 2;
  e.Properties = properties;
  ASSERT_EQ(KOVARegisterIsapiExtension(ws_, &e), 0);
  KOVAIsapiReference *held = TnxKovaFindAndHoldIsapiForUrl(ws_, "/t/page.htm");
  ASSERT_NE(held, nullptr);
  ASSERT_STREQ(held->Name, "/t");
  HttpRequest *request = NewRequest("/t/page.htm");
  request->Extension = held;

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread reader([&] {
    while (!stop.load()) {
      DWORD answer = 0;
      char wanted[] = "P";
      ASSERT_TRUE(ServerSupportFunction(request, HSE_REQ_CHECK_SECURITY, wanted, nullptr, &answer));
      if (answer != 0) ++answered;
    }
  });
  // Each registration frees the record's property array and copies the new one.
  for (int round = 0; round < 2000 || answered.load() == 0; ++round) ASSERT_EQ(KOVARegisterIsapiExtension(ws_, &e), 0);
  stop = true;
  reader.join();
  EXPECT_GT(answered.load(), 0);

  OSCriticalSection(CS_SERVER, "test", __LINE__);
  DropIsapiReference(held);
  while (ws_->Extensions) RemoveIsapiReference(ws_, ws_->Extensions, 0);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
}

}  // namespace
}  // namespace kovatest
