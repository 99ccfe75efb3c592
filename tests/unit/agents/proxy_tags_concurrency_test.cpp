// Exported tag tables under threads: a LookupTag page keeps the rows it started with
// while a new export of the name replaces the table, and renders and exports running
// at once leave every page whole.
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "proxy_tags_fixture.h"

namespace kovatest {
namespace {

std::promise<void> *g_entered = nullptr;
std::shared_future<void> g_replaced;

// Stops inside the render until the test has replaced the table, then asks for a row
// that only the page's user table holds.
int WaitsThenAsksForSecond(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) {
  if (g_entered != nullptr) {
    g_entered->set_value();
    g_entered = nullptr;
    g_replaced.wait();
  }
  return print(ecb, "<!.Second>"), 0;
}
int AsksForSecond(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) { return print(ecb, "<!.Second>"), 0; }
int OldSecond(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) { return print(ecb, "old-rows"), 0; }
int NewSecond(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) { return print(ecb, "new-rows"), 0; }

const TagTableEntry kOldRows[] = {{"Key", WaitsThenAsksForSecond}, {"Second", OldSecond}, {nullptr, nullptr}};
const TagTableEntry kNewRows[] = {{"Key", AsksForSecond}, {"Second", NewSecond}, {nullptr, nullptr}};

using ProxyTagsConcurrency = ProxyTagsTest;

TEST_F(ProxyTagsConcurrency, ARenderWhileItsTableIsReplacedKeepsTheOldRowsToItsEnd) {
  ASSERT_EQ(KOVAExportHtmlTags(ws_, "/Agent", kOldRows), 0);
  ExportedTagTable *old = ws_->ExportedTagTables;
  std::promise<void> entered;
  std::promise<void> replaced;
  g_entered = &entered;
  g_replaced = replaced.get_future().share();
  std::future<TagRouteCall> render =
      std::async(std::launch::async, [this] { return Call("/Proxy/LookupTag/Agent", "Key", 8); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  EXPECT_EQ(KOVAExportHtmlTags(ws_, "/AGENT", kNewRows), 0);
  // Unlinked at once; the page's hold keeps it.
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  EXPECT_NE(ws_->ExportedTagTables, old);
  EXPECT_EQ(ws_->ExportedTagTables->Next, nullptr);
  EXPECT_EQ(old->Removed, 1);
  EXPECT_EQ(old->Holds, 1);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);

  replaced.set_value();
  const TagRouteCall call = render.get();
  EXPECT_EQ(call.Body(), "old-rows") << call.sent;
  EXPECT_EQ(Nodes(), 1);
  // The next page renders with the new rows.
  EXPECT_EQ(Call("/Proxy/LookupTag/Agent", "Key").Body(), "new-rows");
  EXPECT_EQ(ws_->ExportedTagTables->Holds, 0);
}

TEST_F(ProxyTagsConcurrency, RendersAndExportsAtOnceLeaveEveryPageWhole) {
  const TagTableEntry rowsA[] = {{"Key", AsksForSecond}, {"Second", OldSecond}, {nullptr, nullptr}};
  ASSERT_EQ(KOVAExportHtmlTags(ws_, "/Agent", rowsA), 0);
  std::atomic<bool> stop{false};
  std::thread exporter([&] {
    for (int i = 0; i < 200 && !stop.load(); ++i) {
      EXPECT_EQ(KOVAExportHtmlTags(ws_, i % 2 == 0 ? "/agent" : "/Agent", i % 2 == 0 ? kNewRows : rowsA), 0);
    }
  });
  std::vector<std::thread> renderers;
  std::vector<std::set<std::string>> bodies(4);
  for (int t = 0; t < 4; ++t) {
    renderers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) bodies[t].insert(Call("/Proxy/LookupTag/Agent", "Key", 20 + t).Body());
    });
  }
  for (std::thread &renderer : renderers) renderer.join();
  stop = true;
  exporter.join();
  for (const std::set<std::string> &seen : bodies) {
    for (const std::string &body : seen) EXPECT_TRUE(body == "old-rows" || body == "new-rows") << body;
  }
  EXPECT_EQ(Nodes(), 1);
  EXPECT_EQ(ws_->ExportedTagTables->Holds, 0);
}

}  // namespace
}  // namespace kovatest
