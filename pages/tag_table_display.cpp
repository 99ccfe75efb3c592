// The tag-table display. The exported tables are a list of the instance, so their
// names are copied under CS_SERVER and printed after it; the other sources belong to
// the request or are constant.
#include "pages/tag_table_display.h"

#include <string>
#include <utility>
#include <vector>

#include "foundation/foundation.h"
#include "foundation/text_escape.h"
#include "pages/system_tag_table.h"
#include "pages/template_interpreter.h"
#include "server/http_request.h"
#include "server/working_set.h"

namespace {

constexpr char kLabel[] = "file";

struct ExportedCopy {
  std::string extension;
  std::vector<std::string> rows;
};

// A table's heading row; key names its text for the page's language. The row is a
// format, so "%%" prints as "%".
void PrintHeading(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, const char *key, const char *text) {
  print(ecb,
        "<tr> <td colspan=2 width=100%% bgcolor=#006699>  <font color=#FFFFFF size=4 face=Arial>   <b>    "
        "<!=%s>%s<!/%s>\r\n   </b>  </font> </td></tr>",
        key, text, key);
}

// Rows with their help paragraphs, under one heading printed before the first row.
void PrintTableRows(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, const TagTableEntry *table, const char *key,
                    const char *heading) {
  if (table == nullptr) return;
  for (const TagTableEntry *row = table; row->Name != nullptr; ++row) {
    if (row == table) PrintHeading(ecb, print, key, heading);
    print(ecb, "<tr> <td>&lt;!.%s&gt; </td> <td> <pre>", EscapeHtmlText(row->Name).c_str());
    if (row->Handler != nullptr) row->Handler(ecb, print, -1);
    print(ecb, "%s", " </pre> </td></tr>\r\n");
  }
}

// False when no heap was left for the copies.
bool CopyExportedTables(WorkingSet *ws, std::vector<ExportedCopy> *out) {
  bool ok = true;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  try {
    for (const ExportedTagTable *table = ws->ExportedTagTables; table != nullptr; table = table->Next) {
      ExportedCopy copy;
      copy.extension = table->Name != nullptr ? table->Name : "";
      for (const TagTableEntry *row = table->Rows; row != nullptr && row->Name != nullptr; ++row) {
        copy.rows.emplace_back(row->Name);
      }
      out->push_back(std::move(copy));
    }
  } catch (...) {
    out->clear();
    ok = false;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return ok;
}

}  // namespace

int TableDisplayTags(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
  if (request == nullptr || print == nullptr) return 1;
  if (stamp == -1) {
    print(ecb, "%s", "</pre>Display the currently defined forms processing tags as an HTML table.<pre>");
    return 1;
  }
  // Values of the tag stack can be request text: shown as text, never read as tags.
  for (FormTagEntry *entry = request->tagStack; entry != nullptr; entry = entry->Next) {
    if (entry == request->tagStack) PrintHeading(ecb, print, "ProcessTags", "Process Tags");
    print(ecb, "<tr> <td>&lt;!.%s&gt; </td>", EscapeHtmlText(entry->Name != nullptr ? entry->Name : "").c_str());
    print(ecb, " <td>%s </td></tr>\r\n", EscapeHtmlText(entry->Value != nullptr ? entry->Value : "").c_str());
  }
  PrintTableRows(ecb, print, static_cast<const TagTableEntry *>(request->FormArguments), "UserTags",
                 "User Defined Tags");
  PrintTableRows(ecb, print, SystemTagTable, "SystemTags", "System Tags");

  std::vector<ExportedCopy> exported;
  if (request->WorkingSet != nullptr) CopyExportedTables(request->WorkingSet, &exported);
  if (!exported.empty()) PrintHeading(ecb, print, "ExportedTags", "Exported Tags");
  for (const ExportedCopy &table : exported) {
    const std::string extension = EscapeHtmlText(table.extension);
    for (const std::string &row : table.rows) {
      print(ecb, "<tr> <td colspan=2>&lt;!.%s/%s&gt; </td></tr>\r\n", extension.c_str(), EscapeHtmlText(row).c_str());
    }
  }
  return 1;
}
