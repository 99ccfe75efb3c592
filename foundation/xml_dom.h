// A small DOM over libexpat: a document of elements with their names, attributes,
// children and text, loaded from a body held in memory, and the look-ups the CIM-XML
// provider walks it with. Loading is bounded (nesting depth, input size) and never
// reads an external entity; a document that declares an entity is refused.
#pragma once

#include <cstddef>
#include <cstdint>

struct DOM_Node;
struct DOM_Document;

// A list of elements found by name. Its first 32-bit word is its number of nodes, as
// the callers read it; the document owns the list and releases it with itself.
struct DOM_NodeList {
  int32_t length;
  DOM_Node *const *nodes;
};

// Deepest element nesting and largest input a load accepts.
constexpr int DOM_MAX_DEPTH = 256;
constexpr size_t DOM_MAX_INPUT = 4u * 1024 * 1024;

// A new empty document; the three arguments are unused and may be zero.
DOM_Document *DOM_Implementation_createDocument(const char *namespaceUri, const char *qualifiedName,
                                                void *doctype);
// Parses length bytes of XML into the document, replacing what it held. Non-zero when
// the bytes parsed whole; 0 (and an empty document) for malformed input, an entity
// declaration, nesting deeper than DOM_MAX_DEPTH or more than DOM_MAX_INPUT bytes.
int DOM_DocumentLS_load(DOM_Document *document, const char *data, size_t length);

// Every element of that name in document order; NULL when there is none.
DOM_NodeList *DOM_Document_getElementsByTagName(DOM_Document *document, const char *name);
// Every element of that name below the element (its descendants only), in document
// order; NULL when there is none or the element is NULL.
DOM_NodeList *DOM_Element_getElementsByTagName(DOM_Node *element, const char *name);
// The node at index; NULL for a NULL list or an index out of range.
DOM_Node *DOM_NodeList_item(const DOM_NodeList *list, int index);
// The attribute's decoded text; NULL for a NULL element or a missing attribute.
const char *DOM_Element_getAttribute(const DOM_Node *element, const char *name);
// The text of the element's first VALUE child: NULL without one, "" for an empty one.
const char *GetValueChildNodeString(const DOM_Node *element);
// Releases the document with everything in it (lists, nodes, texts). The callers pass
// the document twice; node may be NULL or the document itself.
void DOM_Document_destroyNode(DOM_Document *document, DOM_Document *node);
