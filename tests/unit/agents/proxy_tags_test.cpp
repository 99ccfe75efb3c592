// Exported tag tables: what KOVAExportHtmlTags stores and replaces, and the LookupTag
// route rendering a page with a table's rows, through the real page engine.
#include <string>

#include "proxy_tags_fixture.h"

namespace kovatest {
namespace {

int g_calls = 0;

int PrintsA1(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) { return ++g_calls, print(ecb, "a1"), 0; }
int PrintsA2(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) { return ++g_calls, print(ecb, "a2"), 0; }
int PrintsC(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) { return ++g_calls, print(ecb, "c"), 0; }
// Its output asks for a row that only the page's user table holds.
int PrintsSecondTag(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) { return print(ecb, "<!.Second>"), 0; }
int PrintsSecond(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) { return print(ecb, "second-row"), 0; }

// Pages of the extension rendered from a template text: the page bytes.
class ProxyTagsPageTest : public ProxyTagsTest {
 protected:
  void SetUp() override {
    ProxyTagsTest::SetUp();
    g_calls = 0;
  }
  std::string Render(const std::string &text) {
    EXPECT_TRUE(WriteFile(extensionBase_ + "/page.frm", text));
    char path[260];
    snprintf(path, sizeof path, "%s/page.htm", extensionBase_.c_str());
    TnxKovaServerHooks.ProcessHtmlForm(ecb(), HSE_REQ_SEND_GENERIC_FORM, 1, path, nullptr);
    return ReadFile(request_->ResponsePath != nullptr ? request_->ResponsePath : "");
  }
};

TEST_F(ProxyTagsPageTest, ExportStoresACopyAndLeavesOutRowsWithoutAHandler) {
  char name[] = "/Agent";
  char tag[] = "Alpha";
  const TagTableEntry rows[] = {{tag, PrintsA1}, {"Bad", nullptr}, {"Cee", PrintsC}, {nullptr, nullptr}};
  EXPECT_EQ(KOVAExportHtmlTags(ws_, name, rows), 10);
  // The node owns its copies: the caller's texts may change afterwards.
  name[1] = 'X';
  tag[0] = 'X';
  ASSERT_EQ(Nodes(), 1);
  const ExportedTagTable *table = ws_->ExportedTagTables;
  EXPECT_STREQ(table->Name, "/Agent");
  ASSERT_STREQ(table->Rows[0].Name, "Alpha");
  EXPECT_EQ(table->Rows[0].Handler, PrintsA1);
  ASSERT_STREQ(table->Rows[1].Name, "Cee");
  EXPECT_EQ(table->Rows[2].Name, nullptr);
  EXPECT_EQ(table->Rows[2].Handler, nullptr);

  // The row without a handler is never called; the bare name finds nothing either.
  EXPECT_EQ(Render("<!./Agent/Alpha>|<!./Agent/Bad>|<!./agent/cee>"), "a1||c");
  EXPECT_EQ(g_calls, 2);

  // Nothing to publish: 0, and the table stays.
  const TagTableEntry empty[] = {{nullptr, nullptr}};
  const TagTableEntry untagged[] = {{"", PrintsA2}, {"Later", PrintsA2}, {nullptr, nullptr}};
  EXPECT_EQ(KOVAExportHtmlTags(ws_, "/Agent", empty), 0);
  EXPECT_EQ(KOVAExportHtmlTags(ws_, "/Agent", untagged), 0);
  EXPECT_EQ(KOVAExportHtmlTags(ws_, "/Agent", nullptr), 0);
  EXPECT_EQ(ws_->ExportedTagTables, table);
  EXPECT_EQ(Nodes(), 1);
  // No instance or no name: nothing published.
  EXPECT_EQ(KOVAExportHtmlTags(nullptr, "/Agent", rows), 1);
  EXPECT_EQ(KOVAExportHtmlTags(ws_, nullptr, rows), 1);
  EXPECT_EQ(Nodes(), 1);

  // Rows after the first untagged row are not part of the table.
  const TagTableEntry cut[] = {{"Alpha", PrintsA2}, {"", nullptr}, {"Cee", PrintsC}, {nullptr, nullptr}};
  EXPECT_EQ(KOVAExportHtmlTags(ws_, "/Agent", cut), 0);
  ASSERT_EQ(Nodes(), 1);
  EXPECT_EQ(ws_->ExportedTagTables->Rows[1].Name, nullptr);
}

TEST_F(ProxyTagsPageTest, ASecondExportUnderTheSameNameInAnotherCaseReplacesTheFirst) {
  const TagTableEntry first[] = {{"Alpha", PrintsA1}, {nullptr, nullptr}};
  const TagTableEntry second[] = {{"Alpha", PrintsA2}, {nullptr, nullptr}};
  const TagTableEntry other[] = {{"Cee", PrintsC}, {nullptr, nullptr}};
  ASSERT_EQ(KOVAExportHtmlTags(ws_, "/Agent", first), 0);
  ASSERT_EQ(KOVAExportHtmlTags(ws_, "/Other", other), 0);
  EXPECT_EQ(Render("<!./Agent/Alpha>"), "a1");
  ASSERT_EQ(KOVAExportHtmlTags(ws_, "/AGENT", second), 0);
  ASSERT_EQ(Nodes(), 2);
  // The other name stays first; the new table is appended.
  EXPECT_STREQ(ws_->ExportedTagTables->Name, "/Other");
  EXPECT_STREQ(ws_->ExportedTagTables->Next->Name, "/AGENT");
  EXPECT_EQ(Render("<!./Agent/Alpha>"), "a2");
  EXPECT_EQ(Render("<!./agent/Alpha>"), "a2");
}

TEST_F(ProxyTagsPageTest, LookupTagRendersWithTheNodesRows) {
  const TagTableEntry rows[] = {{"Key", PrintsSecondTag}, {"Second", PrintsSecond}, {nullptr, nullptr}};
  ASSERT_EQ(KOVAExportHtmlTags(ws_, "/Agent", rows), 0);
  // "Second" is found only in the page's user table: the node's rows.
  TagRouteCall call = Call("/Proxy/LookupTag/agent", "Key");
  EXPECT_EQ(call.result, static_cast<DWORD>(HSE_STATUS_SUCCESS));
  EXPECT_EQ(call.sent.rfind("HTTP/1.0 200", 0), 0u) << call.sent;
  EXPECT_EQ(call.Body(), "second-row") << call.sent;
  EXPECT_EQ(ws_->ExportedTagTables->Holds, 0);
  EXPECT_FALSE(call.keptRows);
  EXPECT_EQ(Render("<!.Second>"), "");

  // A key of 512 characters or more: 500 and the response page, no tag run.
  const std::string longKey = "Key=" + std::string(508, 'k');
  call = Call("/Proxy/LookupTag/Agent", longKey.c_str());
  EXPECT_EQ(call.sent.rfind("HTTP/1.0 500", 0), 0u) << call.sent;
  EXPECT_EQ(call.sent.find("second-row"), std::string::npos);
  EXPECT_EQ(Call("/Proxy/LookupTag/Agent", longKey.substr(0, 511).c_str()).Body(), "second-row");

  // A key that would leave its tag: 400, nothing rendered.
  call = Call("/Proxy/LookupTag/Agent", "Key%3E%3C!.StringWorkingSet=wbemport");
  EXPECT_EQ(call.sent.rfind("HTTP/1.0 400", 0), 0u) << call.sent;
  EXPECT_EQ(call.sent.find("second-row"), std::string::npos);
  EXPECT_EQ(ws_->ExportedTagTables->Holds, 0);
}

TEST_F(ProxyTagsPageTest, LookupTagWritesNothingWithoutALocalTable) {
  const TagTableEntry rows[] = {{"Key", PrintsA1}, {nullptr, nullptr}};
  ASSERT_EQ(KOVAExportHtmlTags(ws_, "/Remote", rows), 0);
  ASSERT_EQ(KOVAExportHtmlTags(ws_, "/Unknown", rows), 0);
  // A local extension without a table, another instance's extension whose owner does
  // not answer, an unregistered one, and no name at all.
  for (const char *path : {"/Proxy/LookupTag/Agent", "/Proxy/LookupTag/Remote", "/Proxy/LookupTag/Unknown",
                           "/Proxy/LookupTag"}) {
    SCOPED_TRACE(path);
    const TagRouteCall call = Call(path, "Key");
    EXPECT_EQ(call.result, static_cast<DWORD>(HSE_STATUS_SUCCESS));
    EXPECT_EQ(call.sent, "");
  }
  EXPECT_EQ(g_calls, 0);
}

}  // namespace
}  // namespace kovatest
