// The DOM layer over expat: look-ups in document order and below an element only,
// attributes and VALUE texts with entities and CDATA decoded, the NULL answers, and the
// loads it refuses (malformed input, entity declarations, external files, deep nesting,
// oversized input).
#include "foundation/xml_dom.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace {

// Owns one document for the length of a scope. Copying is deleted because two owners would destroy
// the same document twice. The tests free no list, node or string they get from it.
class Doc {
 public:
  Doc() : doc_(DOM_Implementation_createDocument(nullptr, nullptr, nullptr)) {}
  ~Doc() { DOM_Document_destroyNode(doc_, doc_); }
  Doc(const Doc &) = delete;
  Doc &operator=(const Doc &) = delete;
  // The size goes along with the pointer, so a text with a NUL byte inside is passed whole.
  int Load(const std::string &xml) { return DOM_DocumentLS_load(doc_, xml.data(), xml.size()); }
  DOM_Document *get() const { return doc_; }

 private:
  DOM_Document *doc_;
};

// Walks the list by index up to the first null item, so a null list gives an empty vector. An
// element without an id keeps its place as "(none)", which lets a test see that it was listed.
std::vector<std::string> Ids(const DOM_NodeList *list) {
  std::vector<std::string> ids;
  for (int i = 0; DOM_NodeList_item(list, i) != nullptr; ++i) {
    const char *id = DOM_Element_getAttribute(DOM_NodeList_item(list, i), "id");
    ids.push_back(id ? id : "(none)");
  }
  return ids;
}

// The B elements carry 1 to 4 in document order: 2 lies inside 1, 3 inside C, and 4 follows C. A
// list of direct children only, or one built level by level, would therefore differ from 1, 2, 3,
// 4.
const char kTree[] =
    "<A><B id=\"1\"><B id=\"2\"/></B><C id=\"c\"><B id=\"3\"><D id=\"d\"/></B></C><B id=\"4\"/></A>";

TEST(XmlDom, DocumentListsInDocumentOrderWithTheirCountFirst) {
  Doc doc;
  ASSERT_EQ(doc.Load(kTree), 1);
  DOM_NodeList *list = DOM_Document_getElementsByTagName(doc.get(), "B");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"1", "2", "3", "4"}));
  // Copies the first four bytes of the list structure itself, which pins the count as its first
  // member; moving that member breaks this check even if the code still compiles.
  int32_t first_word = 0;
  memcpy(&first_word, list, sizeof first_word);
  EXPECT_EQ(first_word, 4);
  // The root has no id, so "(none)" shows that a document list includes the root element itself.
  EXPECT_EQ(Ids(DOM_Document_getElementsByTagName(doc.get(), "A")), (std::vector<std::string>{"(none)"}));
}

TEST(XmlDom, ElementListsHoldDescendantsOnly) {
  Doc doc;
  ASSERT_EQ(doc.Load(kTree), 1);
  DOM_NodeList *bs = DOM_Document_getElementsByTagName(doc.get(), "B");
  DOM_Node *c = DOM_NodeList_item(DOM_Document_getElementsByTagName(doc.get(), "C"), 0);
  DOM_Node *a = DOM_NodeList_item(DOM_Document_getElementsByTagName(doc.get(), "A"), 0);
  // Items 0 and 2 of bs are the elements with ids 1 and 3. The first must find only 2, its own
  // child, and not the later 3 and 4.
  struct Case {
    DOM_Node *element;
    const char *name;
    std::vector<std::string> ids;
  } cases[] = {
      {a, "B", {"1", "2", "3", "4"}},
      {DOM_NodeList_item(bs, 0), "B", {"2"}},
      {c, "B", {"3"}},
      {c, "D", {"d"}},
      {DOM_NodeList_item(bs, 2), "D", {"d"}},
  };
  for (const Case &k : cases) EXPECT_EQ(Ids(DOM_Element_getElementsByTagName(k.element, k.name)), k.ids) << k.name;
  // The element itself, its siblings and nothing at all give NULL.
  EXPECT_EQ(DOM_Element_getElementsByTagName(c, "C"), nullptr);
  // Item 1 is the childless element with id 2. The next B in the document is 3, so a search that
  // ran past the element's end would find it here.
  EXPECT_EQ(DOM_Element_getElementsByTagName(DOM_NodeList_item(bs, 1), "B"), nullptr);
  EXPECT_EQ(DOM_Element_getElementsByTagName(DOM_NodeList_item(bs, 3), "B"), nullptr);
  EXPECT_EQ(DOM_Element_getElementsByTagName(nullptr, "B"), nullptr);
}

TEST(XmlDom, NullAnswersForMissingThings) {
  Doc doc;
  ASSERT_EQ(doc.Load(kTree), 1);
  // The list has four items, so 4 is the first index past its end.
  DOM_NodeList *list = DOM_Document_getElementsByTagName(doc.get(), "B");
  EXPECT_EQ(DOM_Document_getElementsByTagName(doc.get(), "b"), nullptr);  // names compare exactly
  EXPECT_EQ(DOM_Document_getElementsByTagName(doc.get(), "Z"), nullptr);
  EXPECT_EQ(DOM_NodeList_item(list, 4), nullptr);
  EXPECT_EQ(DOM_NodeList_item(list, -1), nullptr);
  EXPECT_EQ(DOM_NodeList_item(nullptr, 0), nullptr);
  EXPECT_EQ(DOM_Element_getAttribute(DOM_NodeList_item(list, 0), "ID"), nullptr);
  EXPECT_EQ(DOM_Element_getAttribute(DOM_NodeList_item(list, 0), "name"), nullptr);
  EXPECT_EQ(DOM_Element_getAttribute(nullptr, "id"), nullptr);
  EXPECT_EQ(GetValueChildNodeString(nullptr), nullptr);
}

TEST(XmlDom, AttributesAndValueTextsDecoded) {
  Doc doc;
  // The two numeric references must come out as UTF-8: &#233; as two bytes and &#x20AC; as three.
  // In the CDATA section &amp; stays as five characters, and the text before, inside and after the
  // section joins into one value.
  ASSERT_EQ(doc.Load("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                     "<INSTANCE CLASSNAME=\"a&amp;b &lt;c&gt; &quot;q&quot; &#x41;\">"
                     "<PROPERTY NAME=\"entities\"><VALUE>x&amp;y&lt;z&#233;&#x20AC;</VALUE></PROPERTY>"
                     "<PROPERTY NAME=\"cdata\"><VALUE>a<![CDATA[<b>&amp;]]>c</VALUE></PROPERTY>"
                     "<PROPERTY NAME=\"empty\"><VALUE/></PROPERTY>"
                     "<PROPERTY NAME=\"emptypair\"><VALUE></VALUE><VALUE>second</VALUE></PROPERTY>"
                     "<PROPERTY NAME=\"none\"></PROPERTY>"
                     "<PROPERTY NAME=\"grandchild\"><X><VALUE>deep</VALUE></X></PROPERTY>"
                     "<PROPERTY NAME=\"spaces\"><VALUE>  two words \n</VALUE></PROPERTY>"
                     "</INSTANCE>"),
            1);
  DOM_Node *instance = DOM_NodeList_item(DOM_Document_getElementsByTagName(doc.get(), "INSTANCE"), 0);
  EXPECT_STREQ(DOM_Element_getAttribute(instance, "CLASSNAME"), "a&b <c> \"q\" A");
  // An empty VALUE gives an empty string and a missing one gives null, and the two must stay
  // apart. In "emptypair" the first VALUE decides although the second has text; in "grandchild"
  // the VALUE is not a direct child, so it does not count.
  struct Case {
    const char *name;
    const char *value;  // nullptr: no VALUE child
  } cases[] = {
      {"entities", "x&y<z\xC3\xA9\xE2\x82\xAC"},
      {"cdata", "a<b>&amp;c"},
      {"empty", ""},
      {"emptypair", ""},
      {"none", nullptr},
      {"grandchild", nullptr},
      {"spaces", "  two words \n"},
  };
  DOM_NodeList *properties = DOM_Element_getElementsByTagName(instance, "PROPERTY");
  ASSERT_NE(properties, nullptr);
  // Stops the test on a wrong count, because the loop uses one index for both the properties and
  // the cases.
  ASSERT_EQ(properties->length, static_cast<int32_t>(std::size(cases)));
  for (int i = 0; i < properties->length; ++i) {
    DOM_Node *property = DOM_NodeList_item(properties, i);
    const Case &k = cases[i];
    EXPECT_STREQ(DOM_Element_getAttribute(property, "NAME"), k.name);
    const char *value = GetValueChildNodeString(property);
    if (k.value == nullptr)
      EXPECT_EQ(value, nullptr) << k.name;
    else
      EXPECT_STREQ(value, k.value) << k.name;
  }
}

TEST(XmlDom, MalformedInputFailsTheLoadAndEmptiesTheDocument) {
  // Each text breaks a rule of well-formed XML, such as two roots or an unquoted attribute. The
  // row with an explicit length keeps its NUL byte: 3 for the start tag, 3 for the content and 4
  // for the end tag make 10.
  const std::string cases[] = {
      "",
      "plain text",
      "<a>",
      "<a></b>",
      "<a><b></a></b>",
      "<a b=\"1\" b=\"2\"/>",
      "<a/><b/>",
      "<a>&undefined;</a>",
      "<a>&#0;</a>",
      "<a b=1/>",
      "<a>\xff\xfe</a>",
      std::string("<a>x\0y</a>", 10),
      "<a><![CDATA[open</a>",
      "<?xml version=\"1.0\"?>",
  };
  for (const std::string &xml : cases) {
    Doc doc;
    // A good tree goes in first, so the look-up of B shows whether a failed load leaves the old
    // tree behind, and the look-up of a whether it leaves part of the new one.
    ASSERT_EQ(doc.Load(kTree), 1);
    EXPECT_EQ(doc.Load(xml), 0) << xml;
    EXPECT_EQ(DOM_Document_getElementsByTagName(doc.get(), "B"), nullptr) << xml;
    EXPECT_EQ(DOM_Document_getElementsByTagName(doc.get(), "a"), nullptr) << xml;
  }
  // The size leaves out the NUL that ends the literal, so the null document is the reason for the
  // failure and not the text.
  EXPECT_EQ(DOM_DocumentLS_load(nullptr, kTree, sizeof kTree - 1), 0);
  Doc doc;
  EXPECT_EQ(DOM_DocumentLS_load(doc.get(), nullptr, 5), 0);
}

TEST(XmlDom, ALoadReplacesTheEarlierTree) {
  Doc doc;
  ASSERT_EQ(doc.Load(kTree), 1);
  // The new tree has a B as well, so a load that added to the old tree would list five ids instead
  // of one.
  ASSERT_EQ(doc.Load("<B id=\"only\"/>"), 1);
  EXPECT_EQ(Ids(DOM_Document_getElementsByTagName(doc.get(), "B")), (std::vector<std::string>{"only"}));
  EXPECT_EQ(DOM_Document_getElementsByTagName(doc.get(), "A"), nullptr);
}

TEST(XmlDom, EntityDeclarationsAreRefused) {
  // The second row never uses its entity: the declaration alone is enough to refuse. In the long
  // row each level repeats the one before ten times, so lol9 would stand for 10^9 copies of "lol".
  // The last two rows cover a parameter entity and an unparsed one.
  const char *cases[] = {
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a/>",
      "<!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
      "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
      "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
      "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
      "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
      "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">"
      "]><lolz>&lol9;</lolz>",
      "<!DOCTYPE a [<!ENTITY % p \"<!ENTITY e 'x'>\"> %p;]><a>&e;</a>",
      "<!DOCTYPE a [<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"u.bin\" NDATA n>]><a/>",
  };
  for (const char *xml : cases) {
    Doc doc;
    EXPECT_EQ(doc.Load(xml), 0) << xml;
  }
  // A DOCTYPE without declarations, or with other declarations, passes.
  Doc doc;
  EXPECT_EQ(doc.Load("<!DOCTYPE a><a/>"), 1);
  EXPECT_EQ(doc.Load("<!DOCTYPE a [<!ELEMENT a ANY>]><a>t</a>"), 1);
}

class XmlDomFiles : public kovatest::HermeticTest {};

TEST_F(XmlDomFiles, ExternalEntitiesAndSubsetsAreNeverRead) {
  const std::string secret = dir_ / "secret.txt";
  const std::string dtd = dir_ / "subset.dtd";
  ASSERT_TRUE(kovatest::WriteFile(secret, "SECRET"));
  // The subset holds an attribute default and an entity, so reading it would show in the tree in
  // two ways.
  ASSERT_TRUE(kovatest::WriteFile(dtd, "<!ATTLIST a leaked CDATA \"SECRET\">\n<!ENTITY e SYSTEM \"file://" + secret +
                                           "\">\n"));
  Doc doc;
  // Declared in the document: refused.
  EXPECT_EQ(doc.Load("<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + secret + "\">]><a>&e;</a>"), 0);
  // The same declaration with a plain path in place of a file URL.
  EXPECT_EQ(doc.Load("<!DOCTYPE a [<!ENTITY e SYSTEM \"" + secret + "\">]><a>&e;</a>"), 0);
  // An external subset is not read: its attribute default never appears...
  ASSERT_EQ(doc.Load("<!DOCTYPE a SYSTEM \"" + dtd + "\"><a>x</a>"), 1);
  DOM_Node *a = DOM_NodeList_item(DOM_Document_getElementsByTagName(doc.get(), "a"), 0);
  EXPECT_EQ(DOM_Element_getAttribute(a, "leaked"), nullptr);
  // ...and a reference to an entity it would declare ends the load.
  EXPECT_EQ(doc.Load("<!DOCTYPE a SYSTEM \"" + dtd + "\"><a>&e;</a>"), 0);
  // An internal subset that declares only the element does not change the answer.
  EXPECT_EQ(doc.Load("<!DOCTYPE a SYSTEM \"" + dtd + "\" [<!ELEMENT a ANY>]><a>&e;</a>"), 0);
}

// Builds depth elements inside one another around a single "v"; a depth of 2 gives
// <n><n>v</n></n>.
std::string Nested(int depth) {
  std::string xml;
  for (int i = 0; i < depth; ++i) xml += "<n>";
  xml += "v";
  for (int i = 0; i < depth; ++i) xml += "</n>";
  return xml;
}

TEST(XmlDom, NestingDepthIsBounded) {
  // The root counts as level 1, so exactly DOM_MAX_DEPTH nested elements load and one more is
  // refused.
  struct Case {
    int depth;
    int loaded;
  } cases[] = {{1, 1}, {DOM_MAX_DEPTH, 1}, {DOM_MAX_DEPTH + 1, 0}, {300, 0}, {100000, 0}};
  for (const Case &k : cases) {
    Doc doc;
    EXPECT_EQ(doc.Load(Nested(k.depth)), k.loaded) << k.depth;
    if (k.loaded) {
      DOM_NodeList *list = DOM_Document_getElementsByTagName(doc.get(), "n");
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(list->length, k.depth);
      // The outermost element holds every other one as a descendant.
      DOM_NodeList *below = DOM_Element_getElementsByTagName(DOM_NodeList_item(list, 0), "n");
      // At depth 1 nothing lies below the outermost element and the look-up gives null, not an
      // empty list, so null counts as 0.
      EXPECT_EQ(below ? below->length : 0, k.depth - 1);
    }
  }
}

TEST(XmlDom, InputSizeIsBounded) {
  const std::string head = "<a><VALUE>", tail = "</VALUE></a>";
  // The tags take 10 and 12 characters, so DOM_MAX_INPUT - 22 letters bring the text exactly to
  // the limit.
  std::string at_limit = head + std::string(DOM_MAX_INPUT - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), DOM_MAX_INPUT);
  Doc doc;
  ASSERT_EQ(doc.Load(at_limit), 1);
  DOM_Node *a = DOM_NodeList_item(DOM_Document_getElementsByTagName(doc.get(), "a"), 0);
  // Expat may hand over a long text in several pieces; the full length shows that they were
  // joined.
  EXPECT_EQ(strlen(GetValueChildNodeString(a)), DOM_MAX_INPUT - head.size() - tail.size());
  // One letter more, and still well-formed, so only the size can refuse it.
  std::string over = head + std::string(DOM_MAX_INPUT - head.size() - tail.size() + 1, 'x') + tail;
  EXPECT_EQ(doc.Load(over), 0);
  EXPECT_EQ(DOM_Document_getElementsByTagName(doc.get(), "a"), nullptr);
}

}  // namespace
