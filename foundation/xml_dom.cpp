// The DOM over libexpat: expat's callbacks build the element tree into the document,
// and the look-ups walk it. Nodes sit in the document in document order, each knowing
// where its descendants end, so every walk is a plain loop and release is flat.
#include "foundation/xml_dom.h"

#include <expat.h>

#include <cstring>
#include <new>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Parses XML into a flat array of nodes owned by the document and answers name, attribute and
// value queries from it. DOM_DocumentLS_load empties the document and runs expat, whose start,
// text and end callbacks fill the array through a stack of open elements. Each node's index and
// end bound its subtree, so searches scan a range without recursion. Nodes, lists and the strings
// returned from them belong to the document and are valid until it is loaded again or destroyed.
struct DOM_Node {
  DOM_Document *document = nullptr;
  size_t index = 0;  // position in the document's node array
  size_t end = 0;    // one past the last descendant
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<DOM_Node *> children;
  std::string text;
};

namespace {

// Allocated on the heap one by one, so the address of list handed to callers stays good while the
// document's vector of stores grows.
struct ListStore {
  DOM_NodeList list{};
  std::vector<DOM_Node *> items;
};

}  // namespace

struct DOM_Document {
  std::vector<std::unique_ptr<DOM_Node>> nodes;
  std::vector<std::unique_ptr<ListStore>> lists;
};

namespace {

// Lives on the stack of DOM_DocumentLS_load for one parse. The open vector is the path from the
// root to the current element, and its last entry receives text and children.
struct LoadState {
  DOM_Document *document;
  XML_Parser parser;
  std::vector<DOM_Node *> open;
  bool refused = false;
};

// The parser is stopped for good, not suspended, which makes XML_Parse report an error. The flag
// records the refusal independently of that status, because expat may still deliver some callbacks
// after a stop.
void Refuse(LoadState *state) {
  state->refused = true;
  XML_StopParser(state->parser, XML_FALSE);
}

void XMLCALL OnStart(void *data, const XML_Char *name, const XML_Char **attributes) {
  auto *state = static_cast<LoadState *>(data);
  if (state->open.size() >= static_cast<size_t>(DOM_MAX_DEPTH)) {
    Refuse(state);
    return;
  }
  auto node = std::make_unique<DOM_Node>();
  node->document = state->document;
  // Taken before the node is appended, so it equals the slot the node is about to get.
  node->index = state->document->nodes.size();
  node->name = name;
  for (size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2)
    node->attributes.emplace_back(attributes[i], attributes[i + 1]);
  // The plain pointer is kept because ownership moves into the document on the next line; the
  // parent and the open stack only borrow it.
  DOM_Node *raw = node.get();
  state->document->nodes.push_back(std::move(node));
  if (!state->open.empty()) state->open.back()->children.push_back(raw);
  state->open.push_back(raw);
}

void XMLCALL OnEnd(void *data, const XML_Char *) {
  auto *state = static_cast<LoadState *>(data);
  if (state->open.empty()) return;
  // Every descendant has been appended by now and no later sibling has. For a root a holding b and
  // d, with c inside b, the indexes are a 0, b 1, c 2, d 3 and the ends are a 4, b 3, c 3, d 4.
  state->open.back()->end = state->document->nodes.size();
  state->open.pop_back();
}

// Expat may deliver one run of text in several pieces, so they are appended. Text on either side
// of a child element ends up joined in the parent's string.
void XMLCALL OnText(void *data, const XML_Char *text, int length) {
  auto *state = static_cast<LoadState *>(data);
  if (!state->open.empty() && length > 0) state->open.back()->text.append(text, static_cast<size_t>(length));
}

// Any entity declaration, internal or external, ends the load: internal ones are the
// amplification road, external ones would name files or addresses.
void XMLCALL OnEntityDecl(void *data, const XML_Char *, int, const XML_Char *, int, const XML_Char *,
                          const XML_Char *, const XML_Char *, const XML_Char *) {
  Refuse(static_cast<LoadState *>(data));
}

// A reference expat could not expand (declared in an external subset it never reads).
void XMLCALL OnSkippedEntity(void *data, const XML_Char *, int) { Refuse(static_cast<LoadState *>(data)); }

void Clear(DOM_Document *document) {
  document->lists.clear();
  document->nodes.clear();
}

struct ParserFree {
  void operator()(XML_ParserStruct *parser) const { XML_ParserFree(parser); }
};

// Scans the range from first up to but not including end and keeps exact, case-sensitive name
// matches in document order. No match gives null rather than an empty list. Each successful call
// adds a list that stays allocated until the document is cleared or destroyed.
DOM_NodeList *Collect(DOM_Document *document, size_t first, size_t end, const char *name) {
  if (name == nullptr) return nullptr;
  auto store = std::make_unique<ListStore>();
  for (size_t i = first; i < end && i < document->nodes.size(); ++i)
    if (document->nodes[i]->name == name) store->items.push_back(document->nodes[i].get());
  if (store->items.empty() || store->items.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  store->list.length = static_cast<int32_t>(store->items.size());
  store->list.nodes = store->items.data();
  DOM_NodeList *list = &store->list;
  document->lists.push_back(std::move(store));
  return list;
}

}  // namespace

DOM_Document *DOM_Implementation_createDocument(const char *, const char *, void *) {
  return new (std::nothrow) DOM_Document();
}

int DOM_DocumentLS_load(DOM_Document *document, const char *data, size_t length) {
  if (document == nullptr) return 0;
  // Comes before the input checks, so even a rejected input drops the earlier tree and invalidates
  // pointers taken from it.
  Clear(document);
  if (data == nullptr || length == 0 || length > DOM_MAX_INPUT) return 0;
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return 0;
  LoadState state{document, parser.get(), {}, false};
  XML_SetUserData(parser.get(), &state);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetEntityDeclHandler(parser.get(), OnEntityDecl);
  XML_SetSkippedEntityHandler(parser.get(), OnSkippedEntity);
  const XML_Status status = XML_Parse(parser.get(), data, static_cast<int>(length), XML_TRUE);
  // Nodes built before an error are discarded, so callers see either the whole tree or an empty
  // document that can be loaded again.
  if (status != XML_STATUS_OK || state.refused || document->nodes.empty()) {
    Clear(document);
    return 0;
  }
  return 1;
}

DOM_NodeList *DOM_Document_getElementsByTagName(DOM_Document *document, const char *name) {
  if (document == nullptr) return nullptr;
  return Collect(document, 0, document->nodes.size(), name);
}

DOM_NodeList *DOM_Element_getElementsByTagName(DOM_Node *element, const char *name) {
  if (element == nullptr) return nullptr;
  // Starting one past the element leaves the element itself out. In the example at OnEnd,
  // searching under b covers only index 2, and searching under c covers nothing.
  return Collect(element->document, element->index + 1, element->end, name);
}

DOM_Node *DOM_NodeList_item(const DOM_NodeList *list, int index) {
  if (list == nullptr || index < 0 || index >= list->length) return nullptr;
  return list->nodes[index];
}

const char *DOM_Element_getAttribute(const DOM_Node *element, const char *name) {
  if (element == nullptr || name == nullptr) return nullptr;
  for (const auto &attribute : element->attributes)
    if (attribute.first == name) return attribute.second.c_str();
  return nullptr;
}

// Only direct children are examined and the first match wins. An empty VALUE element gives an
// empty string, while null means there is no such child.
const char *GetValueChildNodeString(const DOM_Node *element) {
  if (element == nullptr) return nullptr;
  for (const DOM_Node *child : element->children)
    if (child->name == "VALUE") return child->text.c_str();
  return nullptr;
}

void DOM_Document_destroyNode(DOM_Document *document, DOM_Document *) { delete document; }
