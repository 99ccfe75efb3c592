// Merging help search files. Topics are appended and renumbered, so that the keywords of
// every file still point at their own topics; keywords and stop words are kept sorted
// without repeats.
#include "agents/help_search.h"

#include <climits>
#include <cstring>

#include "agents/help_input.h"
#include "agents/help_sitemap.h"
#include "agents/ini_lines.h"
#include "foundation/debug.h"
#include "server/agent_record.h"
#include "server/url_text.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int Fail(int result, const char *text) {
  HelpFileError("%s", text);
  return result;
}

// The range is half-open and may be empty, so callers can pass the position right behind a quote
// even when that quote was the line's last character.
const char *FindQuote(const char *p, const char *end) {
  for (; p < end; ++p) {
    if (*p == '"') return p;
  }
  return nullptr;
}

// A decimal number of at most INT_MAX - offset; false when there is none or it is too
// large to be a topic's number.
bool ReadNumber(const char **cursor, const char *end, int offset, int *number) {
  const char *p = *cursor;
  if (p >= end || !IsDigit(*p)) return false;
  long long value = 0;
  for (; p < end && IsDigit(*p); ++p) {
    value = value * 10 + (*p - '0');
    // Tested after each digit, so value stays far inside a long long however many digits follow,
    // and number + offset is sure to fit an int. With an offset of 40 the largest number accepted
    // is 2147483607.
    if (value > static_cast<long long>(INT_MAX) - offset) return false;
  }
  *cursor = p;
  *number = static_cast<int>(value);
  return true;
}

// The count right behind the section's "[NAME=".
bool ReadCount(const char *header, const char *name, int *count) {
  // name ends in '=', so p lands on the first digit: in "[TOPICS=12]" it passes '[' and the seven
  // characters of "TOPICS=" and reads 12. What follows the digits is not looked at.
  const char *p = header + 1 + strlen(name);
  return ReadNumber(&p, p + strlen(p), 0, count);
}

// Made on first use and then shared, so the files merged into one aggregation all add to the same
// lists and counts.
HelpSearchData &SearchDataOf(HelpRun &run, HelpAggregation &agg) {
  if (!agg.Search) agg.Search = HelpNew<HelpSearchData>(run);
  return *agg.Search;
}

// Keeps a keyword's numbers from highest to lowest. Adding 43 to the list 47, 12 stops at 12 and
// links the new entry between the two. An equal number goes in front of its twin, so repeats stay
// in the list.
void AddTopicNumber(HelpRun &run, SearchKeyword *keyword, int number) {
  SearchTopicNumber *entry = HelpNew<SearchTopicNumber>(run);
  entry->Number = number;
  SearchTopicNumber *before = nullptr;
  SearchTopicNumber *at = keyword->Numbers;
  while (at && at->Number > number) {
    before = at;
    at = at->Next;
  }
  entry->Previous = before;
  entry->Next = at;
  if (at) at->Previous = entry;
  if (before) {
    before->Next = entry;
  } else {
    keyword->Numbers = entry;
  }
}

// A section: its header found, its count read, each of its lines handed to add until
// the first failure. The remaining lines are passed over.
struct SectionTexts {
  const char *name;
  const char *missing;
  const char *format;
  const char *mismatch;
  int missingResult;
  // Also the result for a wrong count, when the mismatch text was written but no line failed.
  int formatResult;
};

const SectionTexts kTopics = {"TOPICS=", "Unable to find a [TOPICS=xxx] section.\n",
                              "Format error in [TOPICS=xxx] line.\n",
                              "The number of topics processed does not match the number indicated.\n",
                              HELP_NO_TOPICS, HELP_TOPICS_FORMAT};
const SectionTexts kKeywords = {"KEYWORDS=", "Unable to find [KEYWORDS=xxx] section.\n",
                                "Format error in [KEYWORDS=xxx] line.\n",
                                "The number of keywords processed does not match the number indicated.\n",
                                HELP_NO_KEYWORDS, HELP_KEYWORDS_FORMAT};
const SectionTexts kStopWords = {"STOPWORDS=", "Unable to find [STOPWORDS=xxx] section.\n",
                                 "Format error in [STOPWORDS=xxx] line.\n",
                                 "The number of items processed does not match the number indicated.\n",
                                 HELP_NO_STOPWORDS, HELP_STOPWORDS_FORMAT};

typedef int (*SectionLineAdder)(HelpRun &, HelpAggregation &, const char *, int);

// Result of the section; *merged receives the lines merged.
int MergeSection(HelpRun &run, HelpAggregation &agg, const char *text, const SectionTexts &section,
                 SectionLineAdder add, int *count, int *merged) {
  *merged = 0;
  const char *header = FindSearchSection(text, section.name);
  if (!header) return Fail(section.missingResult, section.missing);
  if (!ReadCount(header, section.name, count)) return Fail(section.formatResult, section.format);
  const char *cursor = NextIniLine(header);
  int lineResult = HELP_OK;
  int length = 0;
  while (const char *line = GetIniLine(text, &cursor, &length, false)) {
    // An empty line ends the section, so lines behind it are not merged even if the header's count
    // includes them.
    if (length == 0) break;
    if (lineResult != HELP_OK) continue;
    lineResult = add(run, agg, line, length);
    if (lineResult == HELP_OK) ++*merged;
  }
  // For a count of 3 and the lines good, bad, good, merged stays at 1 because the last line is
  // passed over. The mismatch event is then written, but the bad line's result is returned.
  if (*merged != *count) {
    HelpFileError("%s", section.mismatch);
    // A failed line keeps its own result; the count's event is written as well.
    return lineResult != HELP_OK ? lineResult : section.formatResult;
  }
  return lineResult;
}

}  // namespace

// Blanks and empty lines in front of a line are skipped, so an indented header is found too. The
// name is compared as a prefix; MergeSection passes it with its '=', which ends the section's
// name.
const char *FindSearchSection(const char *text, const char *name) {
  if (!text) return nullptr;
  for (const char *line = text; *line;) {
    while (*line == ' ' || *line == '\t' || *line == '\r' || *line == '\n') ++line;
    if (*line == '[' && AsciiStartsWithNoCase(line + 1, name)) {
      if (DebugCategory(DEBUG_CONFIGURATION)) DebugOutput("FindIniSection: found '%s'\n", name);
      return line;
    }
    line = NextIniLine(line);
  }
  if (DebugCategory(DEBUG_CONFIGURATION)) DebugOutput("FindSearchSection: warning '%s' not found\n", name);
  return nullptr;
}

int AddSearchTopic(HelpRun &run, HelpAggregation &agg, const char *line, int length) {
  const char *end = line + length;
  const char *q1 = FindQuote(line, end);
  const char *q2 = q1 ? FindQuote(q1 + 1, end) : nullptr;
  const char *q3 = q2 ? FindQuote(q2 + 1, end) : nullptr;
  const char *q4 = q3 ? FindQuote(q3 + 1, end) : nullptr;
  // Tested before anything is made, so a line with fewer than four quotes leaves the topic list as
  // it was.
  if (!q4) return Fail(HELP_SEARCH_DATA, "Invalid data encountered in search file.\n");
  HelpSearchData &data = SearchDataOf(run, agg);
  SearchTopic *topic = HelpNew<SearchTopic>(run);
  // The title is copied with both of its quotes, while the address below is the text between the
  // third and fourth quote without them.
  topic->Title = HelpCopy(run, q1, static_cast<size_t>(q2 - q1 + 1));
  topic->Address = HelpTopicAddress(run, agg, q3 + 1, static_cast<size_t>(q4 - q3 - 1));
  // Appended at the tail, never sorted: keywords refer to a topic by its position, so a change of
  // order would make their numbers point at other topics.
  topic->Previous = data.LastTopic;
  if (data.LastTopic) {
    data.LastTopic->Next = topic;
  } else {
    data.Topics = topic;
  }
  data.LastTopic = topic;
  ++data.TopicCount;
  return HELP_OK;
}

int AddSearchKeyword(HelpRun &run, HelpAggregation &agg, const char *line, int length) {
  const char *end = line + length;
  const char *q1 = FindQuote(line, end);
  const char *q2 = q1 ? FindQuote(q1 + 1, end) : nullptr;
  if (!q2) return Fail(HELP_SEARCH_DATA, "Invalid data encountered in search file.\n");
  // The whole line is checked before any of it is merged, so a bad number merges nothing.
  for (const char *p = q2 + 1; (p = static_cast<const char *>(memchr(p, ',', static_cast<size_t>(end - p))));) {
    ++p;
    while (p < end && IsBlank(*p)) ++p;
    int number = 0;
    // Reading with TopicOffset refuses a number that would overflow once the offset is added. On
    // success p stands behind the digits, and the next search for a comma passes over whatever
    // lies between.
    if (!ReadNumber(&p, end, run.TopicOffset, &number))
      return Fail(HELP_SEARCH_DATA, "Format error in topic links in [KEYWORDS=xxx] section.\n");
  }
  HelpSearchData &data = SearchDataOf(run, agg);
  // The text keeps both quotes. CompareHelpNames leaves out the closing one, so the order of the
  // list does not depend on it.
  char *text = HelpCopy(run, q1, static_cast<size_t>(q2 - q1 + 1));
  SearchKeyword *before = nullptr;
  SearchKeyword *at = data.Keywords;
  // The list is sorted: the walk may start behind the keyword placed last.
  if (data.KeywordHint && CompareHelpNames(text, data.KeywordHint->Text) > 0) {
    before = data.KeywordHint;
    at = before->Next;
  }
  while (at && CompareHelpNames(text, at->Text) > 0) {
    before = at;
    at = at->Next;
  }
  SearchKeyword *keyword = at;
  // A keyword that is already in the list keeps its node and just gains topic numbers. The line
  // still counts as merged for the section, but KeywordCount does not grow.
  if (!at || CompareHelpNames(text, at->Text) != 0) {
    keyword = HelpNew<SearchKeyword>(run);
    keyword->Text = text;
    keyword->Previous = before;
    keyword->Next = at;
    if (at) at->Previous = keyword;
    if (before) {
      before->Next = keyword;
    } else {
      data.Keywords = keyword;
    }
    ++data.KeywordCount;
  }
  // In a sorted file the next line then starts its walk here instead of at the head. A keyword
  // that does not sort behind the hint starts at the head, so unsorted files are merged correctly
  // too.
  data.KeywordHint = keyword;
  for (const char *p = q2 + 1; (p = static_cast<const char *>(memchr(p, ',', static_cast<size_t>(end - p))));) {
    ++p;
    while (p < end && IsBlank(*p)) ++p;
    int number = 0;
    // The result can be ignored: the loop above has read the same text with the same offset, and
    // any failure returned there.
    ReadNumber(&p, end, run.TopicOffset, &number);
    // With 40 topics merged from earlier files, the line "setup", 3, 7 stores 43 and 47.
    AddTopicNumber(run, keyword, number + run.TopicOffset);
  }
  return HELP_OK;
}

// The whole line is the word, with no quotes required. A repeated word returns HELP_OK without a
// new node, so it still counts towards the number in the section's header while StopWordCount
// stays the same.
int AddStopWord(HelpRun &run, HelpAggregation &agg, const char *line, int length) {
  HelpSearchData &data = SearchDataOf(run, agg);
  char *text = HelpCopy(run, line, static_cast<size_t>(length));
  SearchStopWord *before = nullptr;
  SearchStopWord *at = data.StopWords;
  if (data.StopWordHint && CompareHelpNames(text, data.StopWordHint->Text) > 0) {
    before = data.StopWordHint;
    at = before->Next;
  }
  while (at && CompareHelpNames(text, at->Text) > 0) {
    before = at;
    at = at->Next;
  }
  if (at && CompareHelpNames(text, at->Text) == 0) {
    data.StopWordHint = at;
    return HELP_OK;
  }
  SearchStopWord *word = HelpNew<SearchStopWord>(run);
  word->Text = text;
  word->Previous = before;
  word->Next = at;
  if (at) at->Previous = word;
  if (before) {
    before->Next = word;
  } else {
    data.StopWords = word;
  }
  data.StopWordHint = word;
  ++data.StopWordCount;
  return HELP_OK;
}

int MergeSearchText(HelpRun &run, HelpAggregation &agg, const char *text) {
  // Makes sure that agg.Search is set on return, even when the text holds no section at all.
  SearchDataOf(run, agg);
  int count = 0;
  int merged = 0;
  int result = MergeSection(run, agg, text, kTopics, AddSearchTopic, &count, &merged);
  // The topics appended count, even when the section failed, so that a later file's
  // numbers still point at its own topics.
  run.TopicOffset = run.TopicTotal;
  // With 40 topics from earlier files and 5 in this one, the offset becomes 40 and the total 45.
  // Both must be set before the keywords are merged, since AddSearchKeyword adds the offset to
  // each number it reads.
  run.TopicTotal += merged;
  if (result != HELP_OK) return result;
  result = MergeSection(run, agg, text, kKeywords, AddSearchKeyword, &count, &merged);
  if (result != HELP_OK) return result;
  // MergeSection succeeds only when count equals the lines merged. This total therefore includes
  // keywords repeated between files, while KeywordCount in the search data counts distinct ones.
  run.KeywordTotal += count;
  result = MergeSection(run, agg, text, kStopWords, AddStopWord, &count, &merged);
  if (result != HELP_OK) return result;
  run.StopWordTotal += count;
  return HELP_OK;
}

int ProcessSearchFile(HelpRun &run, const AgentIniFile &ini, HelpAggregation &agg) {
  char *joined = HelpInputPath(run, agg, ini.HelpSearch);
  // Without a joined path the ini file's own text serves for the messages; the read below is given
  // joined alone.
  const char *path = joined ? joined : ini.HelpSearch;
  if (DebugCategory(DEBUG_INFORMATION)) DebugOutput("ProcessSearchFile: processing '%s'\n", path ? path : "");
  char *text = ReadHelpInput(run, agg, joined);
  if (!text) {
    HelpFileError("Unable to open file named:  %s.\n", path ? path : "");
    if (DebugCategory(DEBUG_INFORMATION)) DebugOutput("ProcessSearchFile: error opening '%s'\n", path ? path : "");
    return HELP_SEARCH_OPEN;
  }
  return MergeSearchText(run, agg, text);
}
