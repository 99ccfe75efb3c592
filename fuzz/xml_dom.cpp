// The DOM load over any bytes, then the look-ups the CIM-XML provider makes: a load
// either fails with an empty document or gives lists whose items, attributes and VALUE
// texts are all reachable and NUL-terminated, and descendants lie inside their element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "foundation/xml_dom.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

const char *const kNames[] = {"CIM", "MESSAGE", "SIMPLEREQ", "METHODCALL", "IMETHODCALL",
                              "INSTANCE", "PROPERTY", "VALUE", "a"};

size_t Walk(const DOM_NodeList *list) {
  if (list == nullptr) return 0;
  Check(list->length > 0);
  size_t total = 0;
  for (int i = 0; i < list->length; ++i) {
    DOM_Node *node = DOM_NodeList_item(list, i);
    Check(node != nullptr);
    for (const char *attribute : {"NAME", "CLASSNAME", "ID"})
      if (const char *text = DOM_Element_getAttribute(node, attribute)) total += strlen(text);
    if (const char *value = GetValueChildNodeString(node)) total += strlen(value);
    for (const char *name : kNames) {
      DOM_NodeList *below = DOM_Element_getElementsByTagName(node, name);
      if (below != nullptr) Check(below->length > 0 && DOM_NodeList_item(below, below->length) == nullptr);
    }
  }
  Check(DOM_NodeList_item(list, list->length) == nullptr);
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  DOM_Document *document = DOM_Implementation_createDocument(nullptr, nullptr, nullptr);
  Check(document != nullptr);
  const int loaded = DOM_DocumentLS_load(document, reinterpret_cast<const char *>(data), size);
  for (const char *name : kNames) {
    DOM_NodeList *list = DOM_Document_getElementsByTagName(document, name);
    if (!loaded) Check(list == nullptr);
    Walk(list);
  }
  DOM_Document_destroyNode(document, document);
  return 0;
}
