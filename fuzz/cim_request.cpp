// A CIM-XML request of any bytes through the provider with every outward step replaced
// by a recorder (nothing is applied, nothing waits): each answer it writes must be
// well-formed, and the element writers fed the request's own names and values must
// give a fragment that parses again with the same texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agents/cim_provider.h"
#include "agents/cim_writers.h"
#include "foundation/xml_dom.h"

namespace {

// Feeds one input through two independent paths. The first hands it to the provider as a request
// body, with the callbacks collecting body bytes and announced lengths in two globals, which are
// then matched against each other. The second parses the same bytes directly, passes the name and
// value of each property to the element writers and parses their output again. The globals outlive
// an input, so they are cleared before each request.
void Check(bool condition) {
  if (!condition) abort();
}

// Bodies of all answers run together here; lengths holds one entry per header sent and is what
// separates them again.
std::string written;
std::vector<size_t> lengths;

BOOL Write(HCONN, void *buffer, DWORD *size, DWORD) {
  written.append(static_cast<const char *>(buffer), *size);
  return TRUE;
}

BOOL Support(HCONN, DWORD code, void *, DWORD *, void *header) {
  Check(code == HSE_REQ_SEND_RESPONSE_HEADER);
  // The 16 skipped below is the length of this search text, so the number is read from its first
  // digit and ends at the first non-digit.
  const char *at = strstr(static_cast<const char *>(header), "Content-length: ");
  Check(at != nullptr);
  lengths.push_back(strtoul(at + 16, nullptr, 10));
  return TRUE;
}

// Answers a setting with its own name, so text from the request can reach the answer and has to be
// escaped there.
char *Setting(EXTENSION_CONTROL_BLOCK *, const char *name, char *destination) {
  strcpy(destination, name);
  return destination;
}

bool Loads(const std::string &xml) {
  DOM_Document *document = DOM_Implementation_createDocument(nullptr, nullptr, nullptr);
  const int loaded = DOM_DocumentLS_load(document, xml.data(), xml.size());
  DOM_Document_destroyNode(document, document);
  return loaded != 0;
}

void CheckWriters(const uint8_t *data, size_t size) {
  DOM_Document *document = DOM_Implementation_createDocument(nullptr, nullptr, nullptr);
  if (DOM_DocumentLS_load(document, reinterpret_cast<const char *>(data), size)) {
    DOM_NodeList *properties = DOM_Document_getElementsByTagName(document, "PROPERTY");
    // The list is NULL when no property exists, and the cap of 16 bounds the work per input.
    for (int i = 0; properties != nullptr && i < properties->length && i < 16; ++i) {
      DOM_Node *property = DOM_NodeList_item(properties, i);
      // Name and value point into the first document, so it has to stay alive until the
      // comparisons below are done. Either may be NULL.
      const char *name = DOM_Element_getAttribute(property, "NAME");
      const char *value = GetValueChildNodeString(property);
      std::string answer;
      AppendCimPropertyStart(nullptr, &answer, name);
      AppendCimDisplayName(nullptr, &answer, value);
      AppendCimPropertyValue(nullptr, &answer, value);
      DOM_Document *again = DOM_Implementation_createDocument(nullptr, nullptr, nullptr);
      Check(DOM_DocumentLS_load(again, answer.data(), answer.size()) == 1);
      DOM_Node *copy = DOM_NodeList_item(DOM_Document_getElementsByTagName(again, "PROPERTY"), 0);
      Check(copy != nullptr);
      // Names are cut to 256 bytes, values go whole.
      Check(std::string(DOM_Element_getAttribute(copy, "NAME")) == std::string(name ? name : "").substr(0, 256));
      // A missing value is expected back as an empty text, so the writer has to produce a VALUE
      // child even for NULL.
      Check(std::string(GetValueChildNodeString(copy)) == (value ? value : ""));
      DOM_Document_destroyNode(again, again);
    }
  }
  DOM_Document_destroyNode(document, document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  TnxKovaCimHooks.IsAdministrator = [](EXTENSION_CONTROL_BLOCK *) { return true; };
  TnxKovaCimHooks.SettingValue = Setting;
  TnxKovaCimHooks.SetPasswordHash = [](EXTENSION_CONTROL_BLOCK *, const char *, const char *) { return 0; };
  TnxKovaCimHooks.SetObjectWorkingSet = [](EXTENSION_CONTROL_BLOCK *, const char *) { return 0; };
  TnxKovaCimHooks.Sleep = [](int) {};
  written.clear();
  lengths.clear();
  // The control block takes a writable pointer, so the provider gets a copy and the input stays
  // unchanged for the second path.
  std::string body(reinterpret_cast<const char *>(data), size);
  EXTENSION_CONTROL_BLOCK ecb{};
  ecb.cbSize = sizeof ecb;
  ecb.cbTotalBytes = static_cast<DWORD>(body.size());
  // Available equals total, which tells an ISAPI extension that the whole body is already in
  // memory.
  ecb.cbAvailable = static_cast<DWORD>(body.size());
  ecb.lpbData = reinterpret_cast<unsigned char *>(body.data());
  ecb.WriteClient = Write;
  ecb.ServerSupportFunction = Support;
  ProcessProxyCimomRequest(&ecb);
  size_t at = 0;
  for (size_t length : lengths) {
    // Checked before the cut because substr shortens silently. With lengths 120 and 80 the cuts
    // are 0 to 119 and 120 to 199, and 200 bytes must have been written.
    Check(at + length <= written.size());
    Check(Loads(written.substr(at, length)));
    at += length;
  }
  Check(at == written.size());
  CheckWriters(data, size);
  return 0;
}
