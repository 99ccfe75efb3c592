// The tag-table display: the four groups in order, each heading only for a group that
// has rows, the help paragraphs of the user and system rows, the exported rows by name.
#include <string>

#include "debug_tags_fixture.h"
#include "pages/system_tag_table.h"
#include "pages/tag_table_display.h"
#include "pages/template_interpreter.h"

namespace kovatest {
namespace {

// Compares the HTML written by TableDisplayTags, byte for byte, with strings built from the
// heading constants and literal rows, so their spaces and line ends count. One test runs a request
// without tags of its own and walks the system table. The other fills the process, user and
// exported groups and pins the start and the end of the output, leaving the system rows between
// them unchecked. Each table defined here ends with a row whose name is null.
const std::string kHeadingStart =
    "<tr> <td colspan=2 width=100% bgcolor=#006699>  <font color=#FFFFFF size=4 face=Arial>   <b>    ";
const std::string kHeadingEnd = "\r\n   </b>  </font> </td></tr>";
const std::string kProcessHeading = kHeadingStart + "<!=ProcessTags>Process Tags<!/ProcessTags>" + kHeadingEnd;
const std::string kUserHeading = kHeadingStart + "<!=UserTags>User Defined Tags<!/UserTags>" + kHeadingEnd;
const std::string kSystemHeading = kHeadingStart + "<!=SystemTags>System Tags<!/SystemTags>" + kHeadingEnd;
const std::string kExportedHeading = kHeadingStart + "<!=ExportedTags>Exported Tags<!/ExportedTags>" + kHeadingEnd;

// The display asks for help text with stamp -1 and sets it inside a preformatted block, so the
// text first closes that block and reopens it at its end. A row showing "value" would mean another
// stamp was passed.
int MineHandler(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  print(ecb, "%s", stamp == -1 ? "</pre>Mine.<pre>" : "value");
  return 1;
}
const TagTableEntry kUserTable[] = {{"MyTag", MineHandler}, {"Other", nullptr}, {nullptr, nullptr}};
const TagTableEntry kExportedRows[] = {{"Row1", MineHandler}, {"Row<2>", MineHandler}, {nullptr, nullptr}};
const TagTableEntry kNoRows[] = {{nullptr, nullptr}};

class TagTableDisplay : public DebugTagsTest {};

TEST_F(TagTableDisplay, AnEmptyRequestShowsOnlyTheSystemTags) {
  EXPECT_EQ(Run(TableDisplayTags, -1),
            "</pre>Display the currently defined forms processing tags as an HTML table.<pre>");
  const std::string output = Run(TableDisplayTags);
  EXPECT_EQ(output.find(kSystemHeading), 0u) << output.substr(0, 300);
  EXPECT_EQ(output.find("Process Tags"), std::string::npos);
  EXPECT_EQ(output.find("User Defined Tags"), std::string::npos);
  EXPECT_EQ(output.find("Exported Tags"), std::string::npos);
  EXPECT_EQ(output.find("100%%"), std::string::npos);
  // Every system row, in table order, with its help paragraph; this tag's own too.
  size_t at = 0;
  // Each search starts one past the previous match, so a row that is present but out of table
  // order fails too.
  for (const TagTableEntry *row = SystemTagTable; row->Name != nullptr; ++row) {
    const size_t found = output.find("<tr> <td>&lt;!." + std::string(row->Name) + "&gt; </td> <td> <pre>", at);
    ASSERT_NE(found, std::string::npos) << row->Name;
    at = found + 1;
  }
  EXPECT_NE(output.find("<tr> <td>&lt;!.TableDisplayTags&gt; </td> <td> <pre></pre>Display the currently defined "
                        "forms processing tags as an HTML table.<pre> </pre> </td></tr>\r\n"),
            std::string::npos);
  // Inside the display an operator's row of the event log is refused.
  EXPECT_NE(output.find("<tr> <td>&lt;!.LogFileInformation&gt; </td> <td> <pre>" + kAccessDeniedText +
                        " </pre> </td></tr>\r\n"),
            std::string::npos);
  EXPECT_EQ(status_, 403u);
}

TEST_F(TagTableDisplay, TheFourGroupsInOrder) {
  AddFormTag(request_, "first", "1");
  // The newer tag is expected first in the output, and its value escaped as text, not replaced by
  // the system name.
  AddFormTag(request_, "second", "<!.StringSystemName>&");
  request_->FormArguments = const_cast<TagTableEntry *>(kUserTable);
  // exported links to empty, whose only row is the terminator. Anything printed for /empty would
  // follow the /ext rows and break the comparison of the tail.
  ExportedTagTable empty{nullptr, const_cast<char *>("/empty"), kNoRows, 0, 0};
  ExportedTagTable exported{&empty, const_cast<char *>("/ext"), kExportedRows, 0, 0};
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  ws_->ExportedTagTables = &exported;
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);

  const std::string output = Run(TableDisplayTags);
  const std::string process = kProcessHeading + "<tr> <td>&lt;!.second&gt; </td> <td>&lt;!.StringSystemName&gt;&amp; </td></tr>\r\n" +
                              "<tr> <td>&lt;!.first&gt; </td> <td>1 </td></tr>\r\n";
  const std::string user = kUserHeading + "<tr> <td>&lt;!.MyTag&gt; </td> <td> <pre></pre>Mine.<pre> </pre> </td></tr>\r\n" +
                           "<tr> <td>&lt;!.Other&gt; </td> <td> <pre> </pre> </td></tr>\r\n" + kSystemHeading;
  const std::string tail = kExportedHeading + "<tr> <td colspan=2>&lt;!./ext/Row1&gt; </td></tr>\r\n" +
                           "<tr> <td colspan=2>&lt;!./ext/Row&lt;2&gt;&gt; </td></tr>\r\n";
  EXPECT_EQ(output.find(process + user), 0u) << output.substr(0, 900);
  // With a shorter output the unsigned subtraction below would wrap and substr would throw.
  ASSERT_GE(output.size(), tail.size());
  EXPECT_EQ(output.substr(output.size() - tail.size()), tail);

  // Both list entries are locals of this test, so ws_ must not point at them once it returns.
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  ws_->ExportedTagTables = nullptr;
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
}

}  // namespace
}  // namespace kovatest
