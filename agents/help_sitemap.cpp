// Merging sitemap contents and index files: nested "<ul>" lists of "<li>" items, each
// with one "<object type="text/sitemap">" holding "Name" and "Local" parameters. The
// contents tree keeps every agent's books and topics, the main file's first; the index
// tree keeps its keywords sorted and merges the topics of equal keywords.
//
// Siblings are walked by loops everywhere, so a list of any length costs no stack;
// recursion goes only into sub-lists, whose depth the scanners bound.
#include "agents/help_sitemap.h"

#include <cstring>

#include "agents/help_input.h"
#include "foundation/debug.h"
#include "server/agent_record.h"
#include "server/url_text.h"

namespace {

const char *Text(const char *name) { return name ? name : ""; }

// Apart from TAG_NONE the values are indexes into kTagWords, so both lists must keep the same
// order. ParameterValue also uses them to find the length of the keyword to skip.
enum SitemapTag {
  TAG_NONE = -1,
  TAG_UL,
  TAG_END_UL,
  TAG_LI,
  TAG_OBJECT,
  TAG_NAME,
  TAG_LOCAL,
  TAG_END_OBJECT,
};

const char *const kTagWords[] = {
    "<ul>", "</ul>", "<li>", "<object type=\"text/sitemap\">", "<param name=\"Name\" ", "<param name=\"Local\" ",
    "</object>",
};

// Compares prefixes without regard to case. The list and item words include their '>', so a list
// tag with attributes gives TAG_NONE, as does an object of another type. No word is a prefix of
// another, so the order of the table does not decide a match.
int MatchTag(const char *tag) {
  for (int i = 0; i < static_cast<int>(sizeof kTagWords / sizeof kTagWords[0]); ++i) {
    if (AsciiStartsWithNoCase(tag, kTagWords[i])) return i;
  }
  return TAG_NONE;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The value of a parameter tag: behind the keyword, blanks, "value=", blanks, then the
// text up to the tag's '>'. False without "value=".
bool ParameterValue(const char *tag, SitemapTag kind, const char *end, const char **value, size_t *length) {
  // end is the tag's '>'. For a Name parameter with value="Setup" the result is "Setup" with both
  // quotes, and names are stored that way; BuildLocal takes them off for addresses.
  const char *p = tag + strlen(kTagWords[kind]);
  while (p < end && IsBlank(*p)) ++p;
  if (!AsciiStartsWithNoCase(p, "value=") || p + 6 > end) return false;
  p += 6;
  while (p < end && IsBlank(*p)) ++p;
  *value = p;
  *length = static_cast<size_t>(end - p);
  return true;
}

// A Local's address: the value without its blanks and without one leading and one
// trailing '"' where they are present.
char *BuildLocal(HelpRun &run, const HelpAggregation &agg, const char *value, size_t length) {
  while (length && IsBlank(*value)) ++value, --length;
  while (length && IsBlank(value[length - 1])) --length;
  // Each quote is tested by itself with the length checked again, so a value of one lone quote
  // becomes empty instead of running below zero.
  if (length && *value == '"') ++value, --length;
  if (length && value[length - 1] == '"') --length;
  return HelpTopicAddress(run, agg, value, length);
}

// The owner's link to the first node of a list (its sub-list, topics or sub-keywords).
void ReplaceFirst(HelpNode *owner, HelpNode *old_first, HelpNode *node) {
  if (!owner) return;
  // A contents list or a keyword's topics hang on FirstChild, sub-keywords on FirstSubKeyword.
  // Comparing with the old first node tells which of the two links leads to this list.
  if (owner->FirstChild == old_first) {
    owner->FirstChild = node;
  } else if (owner->FirstSubKeyword == old_first) {
    owner->FirstSubKeyword = node;
  }
}

// Only the first node of a sibling list carries Parent. When place was that node, the new one
// takes over Parent and the owner's link, and place gives its Parent up. place->Previous is
// changed last because the steps before still need its old value.
void InsertBefore(HelpNode *place, HelpNode *node) {
  node->Next = place;
  node->Previous = place->Previous;
  if (place->Previous) {
    place->Previous->Next = node;
  } else {
    node->Parent = place->Parent;
    ReplaceFirst(place->Parent, place, node);
    place->Parent = nullptr;
  }
  place->Previous = node;
}

// Parent stays unset: a node placed behind another is never the first of its list.
void InsertAfter(HelpNode *place, HelpNode *node) {
  node->Next = place->Next;
  node->Previous = place;
  if (place->Next) place->Next->Previous = node;
  place->Next = node;
}

// Overwrites FirstChild without linking what was there, so the owner's list must be empty, or the
// node must bring its whole list along as in GroupList.
void MakeFirstChild(HelpNode *owner, HelpNode *node) {
  owner->FirstChild = node;
  node->Parent = owner;
}

bool LastBookIs(const HelpBookPath *path, const char *name) {
  return path && path->Count > 0 && SameHelpName(path->Entries[path->Count - 1], name);
}

// ---- the index ----

bool InsertIndexKeyword(HelpRun &run, HelpAggregation &agg, HelpNode *place, HelpNode *node, HelpNode *owner);

// The owner tells which sibling list the hint belongs to, so a hint from one list is not used in
// another. LastKeyword lets InsertIndexEntry attach the topics that follow without a search.
void RememberKeyword(HelpRun &run, HelpNode *owner, HelpNode *keyword) {
  run.KeywordHintOwner = owner;
  run.KeywordHint = keyword;
  run.LastKeyword = keyword;
}

// Walks one sorted sibling list and descends into sub-keywords while the node is deeper. False
// means that no place was found here, and the calling walk goes on with its next sibling. For
// "bold" under "Fonts", the walk tries the sub-list of each first-level keyword; those of other
// keywords are refused by their book path.
bool InsertIndexKeyword(HelpRun &run, HelpAggregation &agg, HelpNode *p, HelpNode *node, HelpNode *owner) {
  HelpNode *after = nullptr;  // the sibling the node sorts behind, to append after
  bool hinted = false;
  for (;;) {
    if (!p) break;
    if (p->NodeKind != HELP_NODE_KEYWORD) {
      HelpFileError("An error occurred while processing an index file.\n");
      break;
    }
    // At p's level both must lie under the same books. A difference means that this whole sibling
    // list belongs to another keyword.
    if (!SameBookPath(p->BookPath, node->BookPath, p->Level)) break;
    if (p->Level == node->Level) {
      // The list is sorted: a walk may start at the keyword last placed in it when the
      // node sorts behind that one.
      HelpNode *hint = run.KeywordHint;
      if (!hinted && run.KeywordHintOwner == owner && hint && hint != p && hint->Level == node->Level &&
          CompareHelpNames(node->Name, hint->Name) > 0) {
        // The jump is allowed once. Without this flag the walk would come back to the hint each
        // time it moved past it, and never end.
        hinted = true;
        p = hint;
        continue;
      }
      int order = CompareHelpNames(node->Name, p->Name);
      if (order > 0) {
        after = p;
        p = p->Next;
        continue;
      }
      if (order < 0) {
        InsertBefore(p, node);
        RememberKeyword(run, owner, node);
      } else {
        // The node itself is not linked. Remembering p makes the following topics go to the
        // existing keyword.
        RememberKeyword(run, owner, p);  // a repeated keyword: its topics join p's
      }
      return true;
    }
    if (p->Level > node->Level) break;
    if (InsertIndexKeyword(run, agg, p->FirstSubKeyword, node, p)) return true;
    // An empty sub-list has no sibling to compare with, so the node's last book must name p before
    // it may become the first sub-keyword.
    if (!p->FirstSubKeyword && LastBookIs(node->BookPath, p->Name)) {
      p->FirstSubKeyword = node;
      node->Parent = p;
      RememberKeyword(run, p, node);
      return true;
    }
    // p is less deep than the node, so the node must not be appended behind it when the walk ends.
    after = nullptr;
    p = p->Next;
  }
  if (!after) return false;
  InsertAfter(after, node);
  RememberKeyword(run, owner, node);
  return true;
}

// A topic's ParentName holds the name of its keyword, not that of the surrounding book.
bool IsTopicKeyword(const HelpNode *keyword, const HelpNode *topic) {
  return SameHelpName(topic->ParentName, keyword->Name);
}

// Topics are sorted by name. An equal name is placed behind those already there, so topics with
// one title but different addresses are all kept, in the order they came.
void AddTopic(HelpNode *keyword, HelpNode *topic) {
  HelpNode *t = keyword->FirstChild;
  if (!t) {
    MakeFirstChild(keyword, topic);
    return;
  }
  for (;;) {
    if (CompareHelpNames(topic->Name, t->Name) < 0) {
      InsertBefore(t, topic);
      return;
    }
    // Stops on the last topic rather than on null, because InsertAfter needs a node to link to.
    if (!t->Next) break;
    t = t->Next;
  }
  InsertAfter(t, topic);
}

// The search used when the last keyword does not fit the topic. It passes by siblings with other
// names and goes down only where a keyword is less deep than the topic, whose Level equals that of
// its own keyword.
bool InsertIndexTopic(HelpRun &run, HelpAggregation &agg, HelpNode *p, HelpNode *node) {
  for (;;) {
    if (!p || !SameBookPath(p->BookPath, node->BookPath, p->Level)) return false;
    if (p->Level == node->Level) {
      if (IsTopicKeyword(p, node)) {
        AddTopic(p, node);
        return true;
      }
      p = p->Next;
      continue;
    }
    if (p->Level > node->Level) return false;
    if (InsertIndexTopic(run, agg, p->FirstSubKeyword, node)) return true;
    p = p->Next;
  }
}

// ---- the contents ----

// The walk of one sibling list from p: a node deeper than p goes into p's sub-list (or
// becomes its first child), a node goes in front of the first entry whose main flag
// differs, and a same-named entry is merged or set beside its namesake.
bool PlaceTocEntry(HelpRun &run, HelpAggregation &agg, HelpNode *p, HelpNode *node) {
  HelpNode *after = nullptr;
  for (;;) {
    if (!p || !SameBookPath(p->BookPath, node->BookPath, p->Level)) break;
    if (p->Level < node->Level) {
      if (PlaceTocEntry(run, agg, p->FirstChild, node)) return true;
      // The parent is known by name here, since an empty sub-list offers no book path to compare
      // with.
      if (!p->FirstChild && SameHelpName(p->Name, node->ParentName)) {
        MakeFirstChild(p, node);
        return true;
      }
      after = nullptr;
      p = p->Next;
      continue;
    }
    if (p->Level > node->Level) break;
    // Keeps entries of the main file and of other files in separate blocks. In a list of main A,
    // main B and other C, a new main entry goes between B and C.
    if (p->Main != node->Main) {
      InsertBefore(p, node);
      return true;
    }
    if (!SameHelpName(p->Name, node->Name)) {
      after = p;
      p = p->Next;
      continue;
    }
    // The node is dropped, but its sub-entries are not lost: they are placed by book path and
    // parent name, and so come to lie under p.
    if (!node->Local || (p->Local && SameHelpName(node->Local, p->Local))) return true;  // a repeat
    // The existing entry had no address, so it takes this one together with the file it came from,
    // instead of getting a namesake beside it.
    if (!p->Local) {
      p->Local = node->Local;
      p->Source = node->Source;
      return true;
    }
    // Goes on through the namesakes, so that a repeat of any of them is noticed. If "Setup" with
    // a.htm is followed by "Setup" with b.htm, another b.htm is dropped while c.htm is put behind
    // both.
    if (p->Next && SameHelpName(p->Next->Name, node->Name)) {
      after = nullptr;
      p = p->Next;
      continue;
    }
    InsertAfter(p, node);
    return true;
  }
  if (!after) return false;
  InsertAfter(after, node);
  return true;
}

// Replaces each run of neighbours with the same name by one book that holds them, and treats
// sub-lists the same way. Namesakes that do not stand next to each other are not joined.
int GroupList(HelpRun &run, HelpAggregation &agg, HelpNode *first) {
  HelpNode *p = first;
  while (p) {
    HelpNode *last = p;
    while (last->Next && SameHelpName(last->Next->Name, p->Name)) last = last->Next;
    if (last == p) {
      if (GroupList(run, agg, p->FirstChild) != 0) return 1;
      p = p->Next;
      continue;
    }
    HelpNode *book = HelpNew<HelpNode>(run);
    book->NodeKind = HELP_NODE_CONTENTS;
    book->Name = HelpCopy(run, p->Name);
    book->Level = p->Level;
    book->Main = p->Main;
    book->BookPath = p->BookPath;
    book->ParentName = p->ParentName;
    HelpNode *behind = last->Next;
    book->Previous = p->Previous;
    book->Next = behind;
    book->Parent = p->Parent;
    // The book is hung in the place of the run first. p's Previous and Parent are still needed for
    // that and are overwritten further down.
    if (p->Previous) {
      p->Previous->Next = book;
    } else {
      ReplaceFirst(p->Parent, p, book);
    }
    if (behind) behind->Previous = book;
    p->Previous = nullptr;
    // Cuts the run off from the entries behind it. Otherwise they would become children of the
    // book too, and IncrementLevels would raise their levels.
    last->Next = nullptr;
    MakeFirstChild(book, p);
    IncrementLevels(p);
    // Goes into the members' sub-lists only. The members still share one name, so grouping their
    // own list again would wrap them in new books without end.
    for (HelpNode *member = p; member; member = member->Next) {
      if (GroupList(run, agg, member->FirstChild) != 0) return 1;
    }
    p = behind;
  }
  return 0;
}

// ---- reading a file ----

enum class SitemapKind { Contents, Index };

struct SitemapTexts {
  const char *invalidData;
  const char *invalidLine;
  const char *invalidState;
  const char *insertError;
  int dataResult;
  int stateResult;
};

const SitemapTexts kContentsTexts = {
    "Invalid data encountered in contents file.\n", "Invalid line encountered in contents file.\n",
    "Invalid state encountered while processing contents file.\n", "An error occurred while inserting a TOC entry.\n",
    HELP_CONTENTS_DATA, HELP_CONTENTS_STATE,
};
const SitemapTexts kIndexTexts = {
    "Invalid data encountered in index file.\n", "Invalid line encountered while processing index file.\n",
    "Invalid state encountered while processing index file.\n", "Error inserting an index entry.\n",
    HELP_INDEX_DATA, HELP_INDEX_STATE,
};

int Fail(int result, const char *text) {
  HelpFileError("%s", text);
  return result;
}

// Node states of the scanners.
enum : int {
  STATE_OUTSIDE = 0,
  STATE_LIST = 1,
  STATE_ITEM = 2,
  STATE_NAMED = 3,
  STATE_LOCAL = 4,
  STATE_CONTENTS_OBJECT = 5,
  STATE_INDEX_OBJECT = 6,
  STATE_INDEX_READY = 7,
};

HelpNode *NewPending(HelpRun &run, const HelpAggregation &agg, const char *source) {
  HelpNode *node = NewHelpNode(run, agg);
  // Source keeps the pointer, not a copy, so the name of the file must live as long as the tree.
  node->Source = const_cast<char *>(source);
  return node;
}

void NameNode(HelpRun &run, HelpNode *node, const char *value, size_t length) {
  node->Name = HelpCopy(run, value, length);
  // Replaces the placeholder path from NewHelpNode with the books open at this point; insertion
  // finds the node's list by it.
  node->BookPath = BookPath(run);
}

// The scan from the first list tag. *footer receives where the footer text starts, or
// stays null.
int ScanSitemap(HelpRun &run, HelpAggregation &agg, SitemapKind kind, const char *cursor, const char *source,
                const char **footer) {
  const bool index = kind == SitemapKind::Index;
  const SitemapTexts &texts = index ? kIndexTexts : kContentsTexts;
  // A contents item passes through list, item, object, named and local, then back to outside. An
  // index object is ready after its keyword's Name; each further Name starts a topic that must get
  // its Local before the object is ready again.
  int state = STATE_OUTSIDE;
  HelpNode *pending = nullptr;
  for (;;) {
    if (*cursor == '\0') return HELP_OK;
    const char *open = strchr(cursor, '<');
    if (!open) return Fail(texts.dataResult, texts.invalidData);
    const char *close = strchr(open, '>');
    if (!close) return Fail(texts.dataResult, texts.invalidData);
    int tag = MatchTag(open);
    const char *value = nullptr;
    size_t length = 0;
    switch (tag) {
      case TAG_NONE: {
        *footer = open;
        // An unknown tag is left at the next '<', not behind its own '>'. The footer noted above
        // counts only if the text ends without closing the outer list.
        const char *next = strchr(open + 1, '<');
        if (!next) return HELP_OK;
        cursor = next;
        continue;
      }
      case TAG_UL:
        // Bounds the depth of the tree, and with it the recursion of the insertion and grouping
        // functions.
        if (run.Depth >= kHelpMaxDepth) return Fail(texts.dataResult, texts.invalidData);
        ++run.Depth;
        // The item named last becomes the book of the list that opens here. For the outermost list
        // that name is empty, so a first-level entry has a path of one empty name, and the length
        // of a path equals the level.
        PushBook(run, run.LastName);
        state = STATE_LIST;
        break;
      case TAG_END_UL:
        --run.Depth;
        PopBook(run);
        state = STATE_OUTSIDE;
        // The outermost list is closed: the rest of the text is footer and is not scanned for
        // further lists.
        if (run.Depth <= 0) {
          *footer = close + 1;
          return HELP_OK;
        }
        break;
      case TAG_LI:
        if (!index && state == STATE_CONTENTS_OBJECT) return Fail(texts.stateResult, texts.invalidState);
        state = STATE_ITEM;
        // An index object that named nothing is neither keyword nor topic: it is dropped,
        // so that it cannot stand in the keyword list and turn away every later keyword.
        if (index && pending && !pending->Name) pending = nullptr;
        // The previous object was not closed, so its node is still waiting and must be placed
        // before a new one can take its place.
        if (pending) {
          bool placed = index ? InsertIndexEntry(run, agg, pending) : InsertTocEntry(run, agg, pending);
          pending = nullptr;
          if (!placed) return Fail(texts.dataResult, texts.insertError);
        }
        break;
      case TAG_OBJECT:
        // An object must follow an item tag directly, which allows one object for each item.
        if (state != STATE_ITEM) return Fail(texts.stateResult, texts.invalidState);
        state = index ? STATE_INDEX_OBJECT : STATE_CONTENTS_OBJECT;
        pending = NewPending(run, agg, source);
        break;
      case TAG_NAME:
        if (!index) {
          // A Name outside an object, or a second one in it, is passed over.
          if (state != STATE_CONTENTS_OBJECT) break;
          if (!ParameterValue(open, TAG_NAME, close, &value, &length))
            return Fail(texts.dataResult, texts.invalidLine);
          NameNode(run, pending, value, length);
          // A list that opens next takes this name as its book.
          run.LastName = pending->Name;
          pending->ParentName = const_cast<char *>(TopBook(run));
          state = STATE_NAMED;
          break;
        }
        if (state != STATE_INDEX_OBJECT && state != STATE_INDEX_READY)
          return Fail(texts.dataResult, texts.invalidData);
        if (!ParameterValue(open, TAG_NAME, close, &value, &length)) return Fail(texts.dataResult, texts.invalidLine);
        // The first Name of an index object is the keyword, the ones behind it are its topics.
        if (state == STATE_INDEX_OBJECT) {
          NameNode(run, pending, value, length);
          run.LastName = pending->Name;
          pending->ParentName = const_cast<char *>(TopBook(run));
          pending->NodeKind = HELP_NODE_KEYWORD;
          state = STATE_INDEX_READY;
          break;
        }
        {
          // Places the keyword, or the topic before this one. The keyword thus stands in the tree
          // before its first topic is inserted, and InsertIndexEntry can find it as LastKeyword.
          bool placed = InsertIndexEntry(run, agg, pending);
          pending = nullptr;
          if (!placed) return Fail(texts.dataResult, texts.insertError);
        }
        pending = NewPending(run, agg, source);
        NameNode(run, pending, value, length);
        // LastName is set by keywords alone, so for each topic of the object it still names their
        // keyword.
        pending->ParentName = HelpCopy(run, run.LastName);
        pending->NodeKind = HELP_NODE_TOPIC;
        state = STATE_NAMED;
        break;
      case TAG_LOCAL:
        // An address needs a Name right before it. A second Local, or one directly behind an index
        // keyword, fails.
        if (state != STATE_NAMED || !ParameterValue(open, TAG_LOCAL, close, &value, &length))
          return Fail(texts.stateResult, texts.invalidState);
        pending->Local = BuildLocal(run, agg, value, length);
        state = index ? STATE_INDEX_READY : STATE_LOCAL;
        break;
      case TAG_END_OBJECT:
        if (index) {
          if (state != STATE_INDEX_READY) return Fail(texts.stateResult, texts.invalidState);
          // Places the last topic, or the keyword itself when the object had no topics.
          bool placed = InsertIndexEntry(run, agg, pending);
          pending = nullptr;
          if (!placed) return Fail(texts.dataResult, texts.insertError);
        } else {
          if (state != STATE_CONTENTS_OBJECT && state != STATE_NAMED && state != STATE_LOCAL)
            return Fail(texts.stateResult, texts.invalidState);
          bool placed = InsertTocEntry(run, agg, pending);
          pending = nullptr;
          if (!placed) return Fail(HELP_NO_MEMORY, "Unable to allocate necessary memory.\n");
        }
        state = STATE_OUTSIDE;
        break;
      default:
        break;
    }
    cursor = close + 1;
  }
}

// The header: the text up to the first tag that is "<ul>" and nothing else. False (no
// list) when there is none; *cursor then stays.
bool FindSitemapHeader(const char **cursor, const char **header_end) {
  const char *p = *cursor;
  for (;;) {
    const char *open = strchr(p, '<');
    if (!open) return false;
    const char *close = strchr(open, '>');
    if (!close) return false;
    // For a text of html and body tags followed by the list, the header is everything before the
    // list tag. The cursor is set on that tag, not behind it, so that the scan counts it as the
    // first level.
    if (close - open == 3 && AsciiStartsWithNoCase(open, "<ul>")) {
      *header_end = open;
      *cursor = open;
      return true;
    }
    p = close + 1;
  }
}

int MergeSitemapText(HelpRun &run, HelpAggregation &agg, SitemapKind kind, const char *text, const char *source) {
  const bool index = kind == SitemapKind::Index;
  // Must come before the root is made, because NewHelpNode takes the level from Depth and the root
  // has to be at level 0.
  run.Depth = 0;
  if (!agg.Tree) {
    HelpNode *root = NewHelpNode(run, agg);
    root->Name = HelpCopy(run, "");
    // The root's empty name matches the empty ParentName of first-level entries.
    root->ParentName = root->Name;
    if (index) {
      root->Main = 0;
      InsertIndexEntry(run, agg, root);
    } else {
      InsertTocEntry(run, agg, root);
    }
  }
  const char *cursor = text;
  const char *headerEnd = nullptr;
  if (!FindSitemapHeader(&cursor, &headerEnd)) {
    // A file without a list adds nothing; it fails only while no header was taken.
    if (agg.Header) return HELP_OK;
    // The list is scanned only after a header was taken, so the tree dropped here holds no file's
    // entries. The next file then starts with a fresh root.
    agg.Tree = nullptr;
    return Fail(HELP_NO_LIST, index ? kIndexTexts.invalidData : kContentsTexts.invalidData);
  }
  // The first file's header is used until the main file brings its own, in whatever order they are
  // merged.
  if (agg.Main || !agg.Header) agg.Header = HelpCopy(run, text, static_cast<size_t>(headerEnd - text));
  run.LastName = "";
  StartBookStack(run);
  const char *footer = nullptr;
  int result = ScanSitemap(run, agg, kind, cursor, source, &footer);
  // Same choice as for the header, but made after the scan and only if it succeeded, so a failed
  // file leaves the footer alone.
  if (result == HELP_OK && footer && (agg.Main || !agg.Footer)) {
    // Leaves out the line break that ends the closing list tag's own line.
    if (footer[0] == '\r' && footer[1] == '\n') footer += 2;
    agg.Footer = HelpCopy(run, footer);
  }
  FreeBookStack(run);
  return result;
}

int ProcessSitemapFile(HelpRun &run, const char *named, HelpAggregation &agg, SitemapKind kind) {
  const bool index = kind == SitemapKind::Index;
  char *joined = HelpInputPath(run, agg, named);
  const char *path = joined ? joined : named;
  if (DebugCategory(DEBUG_INFORMATION)) {
    DebugOutput(index ? "ProcessIndexFile: processing '%s'\n" : "ProcessContentsFile: processing '%s'\n", Text(path));
  }
  char *text = ReadHelpInput(run, agg, joined);
  if (!text) {
    HelpFileError("Unable to open file named:  %s.\n", Text(path));
    if (DebugCategory(DEBUG_INFORMATION)) {
      DebugOutput(index ? "ProcessIndexFile: error opening '%s'\n" : "TnxKovaReadOnlyIniFile: error opening '%s'\n",
                  Text(path));
    }
    return index ? HELP_INDEX_OPEN : HELP_CONTENTS_OPEN;
  }
  // path becomes the Source of each node made from this file.
  return MergeSitemapText(run, agg, kind, text, path);
}

}  // namespace

// ---- names and the book stack ----

int CompareHelpNames(const char *a, const char *b) {
  // Sorts without regard to case, with null as an empty name and a closing quote left out. Without
  // that, the quote would be compared with the blank in "set up" and put "set" behind it; now
  // "set" is a mere prefix and comes first.
  a = Text(a);
  b = Text(b);
  size_t la = strlen(a);
  size_t lb = strlen(b);
  if (la && a[la - 1] == '"') --la;
  if (lb && b[lb - 1] == '"') --lb;
  size_t n = la < lb ? la : lb;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so bytes above 127 sort behind ASCII whether or not char is signed.
    unsigned char ca = static_cast<unsigned char>(AsciiLower(a[i]));
    unsigned char cb = static_cast<unsigned char>(AsciiLower(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

// Stricter than CompareHelpNames: a closing quote counts here, so two names may be equal in sort
// order and still not be the same name.
bool SameHelpName(const char *a, const char *b) {
  a = Text(a);
  b = Text(b);
  for (; *a && *b; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  }
  // The loop stops at the end of the shorter name, so this is true only when both ended together.
  return *a == *b;
}

void StartBookStack(HelpRun &run) {
  run.BookCapacity = 10;
  run.BookCount = 0;
  run.Books = static_cast<char **>(HelpAllocate(run, sizeof(char *) * run.BookCapacity));
  run.PathSnapshot = nullptr;
}

// Only the links are cleared. Nodes still point at the paths and names taken from the stack.
void FreeBookStack(HelpRun &run) {
  run.Books = nullptr;
  run.BookCount = run.BookCapacity = 0;
  run.PathSnapshot = nullptr;
}

void PushBook(HelpRun &run, const char *name) {
  // Grows while one slot is still free: with a capacity of 10, the push that finds 9 books moves
  // them to an array of 20.
  if (run.BookCount >= run.BookCapacity - 1) {
    int capacity = run.BookCapacity + 10;
    char **books = static_cast<char **>(HelpAllocate(run, sizeof(char *) * capacity));
    if (run.BookCount) memcpy(books, run.Books, sizeof(char *) * run.BookCount);
    run.Books = books;
    run.BookCapacity = capacity;
  }
  run.Books[run.BookCount++] = HelpCopy(run, name);
  // A push or pop changes the open books, so the next BookPath must take a new snapshot. Nodes
  // that hold the old one keep the path they were named with.
  run.PathSnapshot = nullptr;
}

void PopBook(HelpRun &run) {
  if (run.BookCount > 0) --run.BookCount;
  run.PathSnapshot = nullptr;
}

const char *TopBook(HelpRun &run) { return run.BookCount > 0 ? run.Books[run.BookCount - 1] : nullptr; }

HelpBookPath *BookPath(HelpRun &run) {
  if (run.BookCount == 0) return nullptr;
  // Nodes named between two changes of the stack share one snapshot. It has its own array of
  // entries, so later pushes that reuse a slot of the stack do not alter it.
  if (!run.PathSnapshot) {
    HelpBookPath *path = HelpNew<HelpBookPath>(run);
    path->Count = run.BookCount;
    path->Entries = static_cast<char **>(HelpAllocate(run, sizeof(char *) * run.BookCount));
    memcpy(path->Entries, run.Books, sizeof(char *) * run.BookCount);
    run.PathSnapshot = path;
  }
  return run.PathSnapshot;
}

bool SameBookPath(const HelpBookPath *a, const HelpBookPath *b, int n) {
  // n is a level, and level 0, the root's, matches any path. For n = 2 the paths "", Fonts, Bold
  // and "", Fonts agree, while a path with just one entry fails.
  if (n <= 0) return true;
  if (!a || !b || a->Count < n || b->Count < n) return false;
  for (int i = 0; i < n; ++i) {
    // Equal pointers are common among nodes of one file, and spare comparing the text.
    if (a->Entries[i] != b->Entries[i] && !SameHelpName(a->Entries[i], b->Entries[i])) return false;
  }
  return true;
}

HelpNode *NewHelpNode(HelpRun &run, const HelpAggregation &agg) {
  HelpNode *node = HelpNew<HelpNode>(run);
  node->Main = agg.Main;
  node->Level = run.Depth;
  // Made once and shared by the run's nodes. Its single empty name equals the path of a
  // first-level entry, so a node that never gets a Name still fits a list at level 1.
  if (!run.EmptyPath) {
    HelpBookPath *path = HelpNew<HelpBookPath>(run);
    path->Count = 1;
    path->Entries = static_cast<char **>(HelpAllocate(run, sizeof(char *)));
    path->Entries[0] = HelpCopy(run, "");
    run.EmptyPath = path;
  }
  node->BookPath = run.EmptyPath;
  return node;
}

// ---- insertion ----

bool InsertTocEntry(HelpRun &run, HelpAggregation &agg, HelpNode *node) {
  if (!agg.Tree) {
    agg.Tree = node;
    return true;
  }
  HelpNode *root = agg.Tree;
  HelpNode *first = root->FirstChild;
  if (!first) {
    MakeFirstChild(root, node);
    return true;
  }
  // Puts the main file's first entry ahead of those from files merged earlier.
  if (!first->Main && node->Main) {
    InsertBefore(first, node);
    return true;
  }
  HelpNode *last = first;
  for (HelpNode *s = first; s; s = s->Next) {
    // The walk starts at the first entry with the same flag. Started at the head, it would put an
    // entry of another file in front of the main ones, since PlaceTocEntry inserts where the flag
    // changes.
    if (s->Main == node->Main) return InsertTocEntryAt(run, agg, s, node);
    last = s;
  }
  InsertAfter(last, node);
  return true;
}

bool InsertTocEntryAt(HelpRun &run, HelpAggregation &agg, HelpNode *place, HelpNode *node) {
  return PlaceTocEntry(run, agg, place, node);
}

// Belongs after the last merge. Grouping raises Level but leaves BookPath as it was, so
// SameBookPath finds the path too short for the level, and later insertions would no longer match
// the grouped entries.
int GroupSameNamedEntries(HelpRun &run, HelpAggregation &agg, HelpNode *node) {
  if (!node) return 0;
  return GroupList(run, agg, node);
}

// Raises the node, the siblings behind it and their sub-lists, so the caller must cut the list
// where the change should end.
void IncrementLevels(HelpNode *node) {
  for (; node; node = node->Next) {
    ++node->Level;
    IncrementLevels(node->FirstChild);
  }
}

bool InsertIndexEntry(HelpRun &run, HelpAggregation &agg, HelpNode *node) {
  if (!agg.Tree) {
    agg.Tree = node;
    return true;
  }
  HelpNode *root = agg.Tree;
  if (!root->FirstSubKeyword) {
    // The first entry has no sibling to be compared with and is linked directly. Only a keyword
    // may be remembered, as the hints are used for sorting and for attaching topics.
    root->FirstSubKeyword = node;
    node->Parent = root;
    if (node->NodeKind == HELP_NODE_KEYWORD) RememberKeyword(run, root, node);
    return true;
  }
  if (node->NodeKind == HELP_NODE_KEYWORD) return InsertIndexKeyword(run, agg, root->FirstSubKeyword, node, root);
  // A topic belongs to the keyword that the item named just before it.
  HelpNode *keyword = run.LastKeyword;
  // Level, name and path are all checked, because LastKeyword may belong to an earlier object. If
  // one differs, the search through the whole tree below decides.
  if (keyword && keyword->Level == node->Level && IsTopicKeyword(keyword, node) &&
      SameBookPath(keyword->BookPath, node->BookPath, keyword->Level)) {
    AddTopic(keyword, node);
    return true;
  }
  return InsertIndexTopic(run, agg, root->FirstSubKeyword, node);
}

// ---- files ----

int ProcessContentsFile(HelpRun &run, const AgentIniFile &ini, HelpAggregation &agg) {
  return ProcessSitemapFile(run, ini.HelpContents, agg, SitemapKind::Contents);
}

int ProcessIndexFile(HelpRun &run, const AgentIniFile &ini, HelpAggregation &agg) {
  return ProcessSitemapFile(run, ini.HelpIndex, agg, SitemapKind::Index);
}

int MergeContentsText(HelpRun &run, HelpAggregation &agg, const char *text, const char *source) {
  return MergeSitemapText(run, agg, SitemapKind::Contents, text, source);
}

int MergeIndexText(HelpRun &run, HelpAggregation &agg, const char *text, const char *source) {
  return MergeSitemapText(run, agg, SitemapKind::Index, text, source);
}
