// The records of one help aggregation run: the merged contents and index trees
// (HelpNode), the merged search data, one HelpAggregation per output kind, and the run
// itself (HelpRun), which every function of the aggregation takes. All of a run's
// memory comes from one private pool root, released as a whole when the run ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/pool_types.h"

struct AgentIniFile;

// Output kinds.
enum HelpKind : int32_t {
  HELP_CONTENTS = 1,
  HELP_INDEX = 2,
  HELP_SEARCH = 3,
};

// Result codes of the parsers and writers (internal: no caller sees them).
enum HelpResult : int32_t {
  HELP_OK = 0,
  HELP_NO_MEMORY = 1,
  HELP_CONTENTS_STATE = 3,
  HELP_INDEX_STATE = 4,
  HELP_NO_LIST = 6,
  HELP_CONTENTS_DATA = 7,
  HELP_INDEX_DATA = 8,
  HELP_SEARCH_DATA = 9,
  HELP_NO_CONTENTS_ENTRIES = 10,
  HELP_NO_INDEX_ENTRIES = 11,
  HELP_NO_SEARCH_ENTRIES = 12,
  HELP_NO_CONTENTS_HEADER = 13,
  HELP_NO_INDEX_HEADER = 14,
  HELP_NO_CONTENTS_FOOTER = 15,
  HELP_NO_INDEX_FOOTER = 16,
  HELP_NO_TOPICS = 17,
  HELP_NO_KEYWORDS = 18,
  HELP_NO_STOPWORDS = 19,
  HELP_TOPICS_FORMAT = 20,
  HELP_KEYWORDS_FORMAT = 21,
  HELP_STOPWORDS_FORMAT = 22,
  HELP_CONTENTS_OPEN = 23,
  HELP_INDEX_OPEN = 25,
  HELP_SEARCH_OPEN = 26,
  HELP_TREE_WRITE = 27,
  HELP_SEARCH_WRITE = 30,
};

// Node kinds.
enum HelpNodeKind : int32_t {
  HELP_NODE_CONTENTS = 0,
  HELP_NODE_TOPIC = 1,
  HELP_NODE_KEYWORD = 2,
};

// Deepest nesting of lists a contents or index file may have.
constexpr int kHelpMaxDepth = 256;
// Largest help file that is read.
constexpr size_t kHelpMaxFileSize = size_t{16} << 20;

// The Names that opened each enclosing list, outermost first (the outermost is the empty
// text). Never changed once made, so nodes made between two list tags share one.
struct HelpBookPath {
  int32_t Count;
  char **Entries;
};

struct HelpNode {
  int32_t NodeKind;
  uint8_t Main;
  int32_t Level;  // open lists at the node: the root 0, top-level entries 1
  HelpNode *Next;
  HelpNode *Previous;
  HelpNode *Parent;           // set on the first node of a sibling list only
  HelpNode *FirstChild;       // contents: the sub-list; index: a keyword's first topic
  HelpNode *FirstSubKeyword;  // index: the first keyword of the sub-list
  char *Name;                 // as in the file after "value=", quotes included
  char *Local;                // the topic address, without quotes
  char *ParentName;
  HelpBookPath *BookPath;
  char *Source;
};

struct SearchTopic {
  char *Title;  // quotes included
  char *Address;
  SearchTopic *Next;
  SearchTopic *Previous;
};

struct SearchTopicNumber {
  int32_t Number;
  SearchTopicNumber *Next;
  SearchTopicNumber *Previous;
};

struct SearchKeyword {
  char *Text;  // quotes included
  SearchTopicNumber *Numbers;  // greatest first
  SearchKeyword *Next;
  SearchKeyword *Previous;
};

struct SearchStopWord {
  char *Text;
  SearchStopWord *Next;
  SearchStopWord *Previous;
};

struct HelpSearchData {
  int32_t TopicCount;
  int32_t KeywordCount;
  int32_t StopWordCount;
  SearchTopic *Topics;
  SearchKeyword *Keywords;
  SearchStopWord *StopWords;

  // Kept by this implementation behind the record's own fields: the last topic, and the
  // last keyword and stop word placed, where a sorted insertion may start its walk.
  SearchTopic *LastTopic;
  SearchKeyword *KeywordHint;
  SearchStopWord *StopWordHint;
};

struct HelpAggregation {
  int32_t Kind;
  uint8_t Main;
  int32_t LastResult;
  char *AgentName;
  char *HelpDirectory;  // '/' separators; empty when the named path has no directory
  char *MainBase;
  char *BaseDirectory;
  char *Header;
  char *Footer;
  HelpNode *Tree;
  HelpSearchData *Search;
};

// One aggregation run. Runs never overlap: the caller holds CS_SERVER.
struct HelpRun {
  MemoryRoot Root;
  PoolGroup Group;
  char *Chunk;  // the rest of the current block that small records are cut from
  size_t ChunkLeft;

  int32_t Depth;  // open lists of the file being parsed

  // The book stack of the file being parsed, and the path all its entries make.
  char **Books;
  int32_t BookCount;
  int32_t BookCapacity;
  HelpBookPath *PathSnapshot;  // null after a push or pop
  HelpBookPath *EmptyPath;     // one empty entry
  const char *LastName;

  // Search numbering.
  int32_t TopicOffset;
  int32_t TopicTotal;
  int32_t KeywordTotal;
  int32_t StopWordTotal;

  // Index insertion: the keyword list (by its owner) and the keyword last placed there,
  // where the next sorted walk of that list may start; the keyword that the last
  // keyword insertion placed or found, which the topics behind it belong to.
  HelpNode *KeywordHintOwner;
  HelpNode *KeywordHint;
  HelpNode *LastKeyword;

  HelpAggregation *Aggregations[3];  // by kind - 1
};

// Zeroed memory of the run (never null: the pool manager ends the process first).
void *HelpAllocate(HelpRun &run, size_t size);
template <typename T>
T *HelpNew(HelpRun &run) {
  return static_cast<T *>(HelpAllocate(run, sizeof(T)));
}
// A NUL-ended copy of length bytes of text.
char *HelpCopy(HelpRun &run, const char *text, size_t length);
char *HelpCopy(HelpRun &run, const char *text);
// Releases the run's memory and leaves the record ready for another run.
void HelpEndRun(HelpRun &run);

// One "HELPFILE ERROR" event (kind 64, severity 1).
void HelpFileError(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The HelpAggregation of a kind, made on first use.
HelpAggregation *HelpAggregationOf(HelpRun &run, int32_t kind);

// The address of a topic: the agent name (left out for a main file), '/', the help
// directory and '/' (both left out when it is empty), then value.
char *HelpTopicAddress(HelpRun &run, const HelpAggregation &agg, const char *value, size_t length);
