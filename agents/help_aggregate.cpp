// The help aggregation driver and its output files. Every agent's HelpContents,
// HelpIndex and HelpSearch are merged in the order of the agent configuration; each
// output is written to a temporary file in the homepage directory and renamed over the
// old one when complete, so a reader finds the old file or the new one, never a part.
// An output that is not written, or whose write fails, is removed.
#include "agents/help_aggregate.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "agents/help_search.h"
#include "agents/help_sitemap.h"
#include "foundation/debug.h"
#include "foundation/os_shared_file.h"
#include "foundation/paths.h"
#include "server/agent_record.h"
#include "server/working_set.h"

// AggregateHelpFiles walks the agent records and their ini files and hands each named help file to
// MergeFile, which prepares the shared aggregation of that kind and calls its parser. Same-named
// contents entries are then grouped, and WriteHelpOutput checks each aggregation and writes it
// through a HelpOutput buffer. The two halves meet in the HelpRun: a slot still null means no file
// was named for that kind, and LastResult tells the writer how the merge ended. The merged records
// live in the run's memory, so HelpEndRun must come last.
const char *const kHelpOutputNames[3] = {"tnxhelp.hhc", "tnxhelp.hhk", "tnxhelp.hhs"};

namespace {

std::string Field(const char *text, size_t capacity) { return std::string(text, strnlen(text, capacity)); }

std::string OutputPath(WorkingSet *ws, const char *name) {
  std::string path = Field(ws->Parameters->WBEMDirectory, sizeof ws->Parameters->WBEMDirectory) + "/homepage/" + name;
  ToBackslashPath(path.data());
  return path;
}

// Compares 11 characters, the whole length of the literal, without regard to case, so a longer
// name that starts with it matches as well.
bool IsMainIniFile(const char *name) { return strncasecmp(name, "tnxkovd.ini", 11) == 0; }

// The directory part of a named path: before its last '/', or else its last '\', with
// '\' turned into '/'.
char *HelpDirectoryOf(HelpRun &run, const char *named) {
  // For "help\en/a.hhc" the cut falls at the '/', giving "help/en"; a backslash is looked for only
  // when there is no '/'. A bare "a.hhc" gives the empty text, which HelpTopicAddress leaves out
  // together with its slash.
  const char *cut = strrchr(named, '/');
  if (!cut) cut = strrchr(named, '\\');
  size_t length = cut ? static_cast<size_t>(cut - named) : 0;
  char *directory = HelpCopy(run, named, length);
  for (char *p = directory; *p; ++p) {
    if (*p == '\\') *p = '/';
  }
  return directory;
}

void WriteLine(HelpOutput &out, int level, const char *text) {
  WriteIndent(out, level);
  out.Write(text);
}

void WriteParameter(HelpOutput &out, int level, const char *head, const char *value, const char *tail) {
  WriteIndent(out, level);
  out.Write(head);
  out.Write(value);
  out.Write(tail);
}

// No quotes are added because a node's Name keeps those it had in the file; Local is held without
// them, so WriteLocalLine supplies its own.
void WriteNameLine(HelpOutput &out, int level, const char *name) {
  WriteParameter(out, level, "<param name=\"Name\" value=", name, ">\r\n");
}

void WriteLocalLine(HelpOutput &out, int level, const char *local) {
  WriteParameter(out, level, "<param name=\"Local\" value=\"", local, "\">\r\n");
}

// Atomic, so threads opening files at once get different numbers; the process id in the name
// separates processes.
std::atomic<unsigned> g_temporaryCounter{0};

// A new temporary file beside path, created 0600; -1 when none can be made.
int OpenTemporary(const std::string &path, std::string *temporary) {
  std::string directory = path.substr(0, path.rfind('/') + 1);
  std::string name = path.substr(path.rfind('/') + 1);
  for (int attempt = 0; attempt < 8; ++attempt) {
    *temporary = directory + "." + name + "." + std::to_string(getpid()) + "." +
                 std::to_string(g_temporaryCounter.fetch_add(1));
    int fd = TnxKovaOpenSharedFileWithWait(temporary->c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC,
                                           SH_DENYRW, 0600, 3);
    if (fd >= 0) return fd;
    // O_EXCL makes a name already taken fail with EEXIST, and only that is retried with the next
    // number; another error ends the attempts.
    if (errno != EEXIST) break;
  }
  temporary->clear();
  return -1;
}

void MergeFile(WorkingSet *ws, HelpRun &run, const AgentRecord &record, const AgentIniFile &ini, bool main,
               int32_t kind, const char *named) {
  HelpAggregation &agg = *HelpAggregationOf(run, kind);
  // The aggregation is shared by the files of all agents, so these fields are set afresh before
  // each parse; HelpTopicAddress builds topic addresses from them.
  agg.Main = main ? 1 : 0;
  agg.AgentName = HelpCopy(run, record.Name, strnlen(record.Name, sizeof record.Name));
  agg.HelpDirectory = HelpDirectoryOf(run, named);
  const StartupParameters &parameters = *ws->Parameters;
  if (main) {
    agg.MainBase = HelpCopy(run, parameters.ExtensionBase, strnlen(parameters.ExtensionBase, sizeof parameters.ExtensionBase));
  }
  // The directory the ini file was found in, where the configuration recorded it.
  if (ini.Directory && ini.Directory[0]) {
    agg.BaseDirectory = HelpCopy(run, ini.Directory);
  } else if (main) {
    agg.BaseDirectory = HelpCopy(run, agg.MainBase);
  } else {
    agg.BaseDirectory = HelpCopy(run, record.UrlBase, strnlen(record.UrlBase, sizeof record.UrlBase));
  }
  ToBackslashPath(agg.BaseDirectory);
  int result = HELP_OK;
  switch (kind) {
    case HELP_CONTENTS:
      if (DebugCategory(DEBUG_HOMEPAGE)) {
        DebugOutput("AggregateHelpFiles: processing HelpContents\n");
        DebugOutput("AggregateHelpFiles: calling ProcessContentsFile\n");
      }
      result = ProcessContentsFile(run, ini, agg);
      break;
    case HELP_INDEX:
      if (DebugCategory(DEBUG_HOMEPAGE)) {
        DebugOutput("AggregateHelpFiles: processing HelpIndex\n");
        DebugOutput("AggregateHelpFiles: calling ProcessIndexFile\n");
      }
      result = ProcessIndexFile(run, ini, agg);
      break;
    default:
      result = ProcessSearchFile(run, ini, agg);
      break;
  }
  // Holds the latest file's result only: the next file of this kind overwrites it, and
  // WriteHelpOutput reads what is left at the end.
  agg.LastResult = result;
  if (result == HELP_OK) {
    if (DebugCategory(DEBUG_HOMEPAGE)) {
      DebugOutput(kind == HELP_CONTENTS ? "AggregateHelpFiles: Search for='%s/%s'\n"
                                        : "AggregateHelpFiles: search for='%s/%s'\n",
                  agg.BaseDirectory, named);
    }
    agg.BaseDirectory = nullptr;
    agg.Main = 0;
  }
}

// The checks before a write: 0, or the code of what is missing (its event written).
int CheckBeforeWrite(const HelpAggregation &agg) {
  // The comma expressions write the event, then yield the code. A tree needs entries, header and
  // footer; the search file needs topics and keywords, but may lack stop words.
  switch (agg.Kind) {
    case HELP_CONTENTS:
      if (!agg.Tree) return HelpFileError("There are no Table of Contents entries to print.\n"), HELP_NO_CONTENTS_ENTRIES;
      if (!agg.Header) return HelpFileError("There is no header data for the Table of Contents.\n"), HELP_NO_CONTENTS_HEADER;
      if (!agg.Footer) return HelpFileError("There is no footer data for the Table of Contents.\n"), HELP_NO_CONTENTS_FOOTER;
      return HELP_OK;
    case HELP_INDEX:
      if (!agg.Tree) return HelpFileError("There are no Index entries to print.\n"), HELP_NO_INDEX_ENTRIES;
      if (!agg.Header) return HelpFileError("There is no header data for the Index.\n"), HELP_NO_INDEX_HEADER;
      if (!agg.Footer) return HelpFileError("There is no footer data for the Index.\n"), HELP_NO_INDEX_FOOTER;
      return HELP_OK;
    default:
      if (!agg.Search || agg.Search->TopicCount <= 0 || agg.Search->KeywordCount <= 0) {
        HelpFileError("There are no search file entries to print.\n");
        return HELP_NO_SEARCH_ENTRIES;
      }
      return HELP_OK;
  }
}

}  // namespace

// Flushes only when the buffer is full and text remains: with 4000 bytes held, a 200-byte text
// fills the last 96, flushes, and leaves 104 waiting. The end of an output therefore needs a Flush
// by the caller. After a failure calls do nothing, so writers can test failed once, at the end.
void HelpOutput::Write(const char *text, size_t length) {
  if (failed || fd < 0) return;
  while (length) {
    if (used == sizeof buffer && !Flush()) return;
    size_t room = sizeof buffer - used;
    size_t n = length < room ? length : room;
    memcpy(buffer + used, text, n);
    used += n;
    text += n;
    length -= n;
  }
}

void HelpOutput::Write(const char *text) { Write(text ? text : "", text ? strlen(text) : 0); }

bool HelpOutput::Flush() {
  size_t done = 0;
  // write may take only part of the buffer, so done advances by what it took; an interrupted call
  // is repeated, and a return of zero counts as a failure.
  while (!failed && done < used) {
    ssize_t n = write(fd, buffer + done, used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  used = 0;
  return !failed;
}

// Two blanks per level, in pieces of at most 64: level 40 gives 64 and then 16. A level of zero or
// less writes nothing.
void WriteIndent(HelpOutput &out, int level) {
  static const char kBlanks[] = "                                                                ";
  for (int blanks = 2 * level; blanks > 0;) {
    int n = blanks < 64 ? blanks : 64;
    out.Write(kBlanks, static_cast<size_t>(n));
    blanks -= n;
  }
}

// Children are reached by recursion and siblings by the loop, so stack use grows with nesting, not
// with list length. The list is opened here but closed by the caller; false for a null node tells
// it there is no list to close.
bool WriteContentsTree(HelpNode *node, HelpOutput &out, bool first) {
  if (!node) return false;
  if (first) WriteLine(out, node->Level - 1, "<ul>\r\n");
  for (; node; node = node->Next) {
    const int level = node->Level;
    WriteLine(out, level, "<li><object type=\"text/sitemap\">\r\n");
    if (node->Name) WriteNameLine(out, level + 1, node->Name);
    if (node->Local) WriteLocalLine(out, level + 1, node->Local);
    WriteLine(out, level, "</object>\r\n");
    if (WriteContentsTree(node->FirstChild, out, true)) WriteLine(out, level, "</ul>\r\n");
  }
  return !out.failed;
}

// Works like WriteContentsTree, except that a keyword's topics go inside the keyword's own object
// as further Name and Local lines. error_word is only read, and null turns its test off.
bool WriteIndexTree(HelpNode *keyword, HelpOutput &out, bool first, int *error_word) {
  if (!keyword) return false;
  if (first) WriteLine(out, keyword->Level - 1, "<ul>\r\n");
  for (; keyword; keyword = keyword->Next) {
    const int level = keyword->Level;
    WriteLine(out, level, "<li><object type=\"text/sitemap\">\r\n");
    if (keyword->Name) {
      WriteNameLine(out, level + 1, keyword->Name);
      for (HelpNode *topic = keyword->FirstChild; topic && (!error_word || *error_word == 0); topic = topic->Next) {
        if (topic->Name) WriteNameLine(out, level + 1, topic->Name);
        if (topic->Local) WriteLocalLine(out, level + 1, topic->Local);
      }
    }
    if (error_word && *error_word != 0) return true;
    WriteLine(out, level, "</object>\r\n");
    if (WriteIndexTree(keyword->FirstSubKeyword, out, true, error_word)) WriteLine(out, level, "</ul>\r\n");
  }
  return !out.failed;
}

// The section heads carry the stored counts while the rows come from the lists, so code that
// changes a list must keep its count in step. A section with a zero count is left out.
int WriteSearchFile(const HelpSearchData *data, HelpOutput &out) {
  if (!data) {
    HelpFileError("There are no search file entries to print.\n");
    return HELP_NO_SEARCH_ENTRIES;
  }
  char number[32];
  if (data->TopicCount > 0) {
    snprintf(number, sizeof number, "%d]\r\n", data->TopicCount);
    out.Write("[TOPICS=");
    out.Write(number);
    for (const SearchTopic *topic = data->Topics; topic; topic = topic->Next) {
      if (!topic->Title || !topic->Address) {
        HelpFileError("Invalid line in [TOPICS=] section.\n");
        return HELP_TOPICS_FORMAT;
      }
      out.Write(topic->Title);
      out.Write(",\"");
      out.Write(topic->Address);
      out.Write("\"\r\n");
    }
  }
  out.Write("\r\n");
  if (data->KeywordCount > 0) {
    snprintf(number, sizeof number, "%d]\r\n", data->KeywordCount);
    out.Write("[KEYWORDS=");
    out.Write(number);
    // A keyword "pump" with numbers 12 and 7 gives the row "pump", 12, 7.
    for (const SearchKeyword *keyword = data->Keywords; keyword; keyword = keyword->Next) {
      out.Write(keyword->Text);
      for (const SearchTopicNumber *n = keyword->Numbers; n; n = n->Next) {
        snprintf(number, sizeof number, ", %d", n->Number);
        out.Write(number);
      }
      out.Write("\r\n");
    }
  }
  out.Write("\r\n");
  if (data->StopWordCount > 0) {
    snprintf(number, sizeof number, "%d]\r\n", data->StopWordCount);
    out.Write("[STOPWORDS=");
    out.Write(number);
    for (const SearchStopWord *word = data->StopWords; word; word = word->Next) {
      out.Write(word->Text);
      out.Write("\r\n");
    }
  }
  // Sees failures of the flushes so far; what is still buffered is tested by the last Flush in
  // WriteHelpOutput.
  if (out.failed) {
    HelpFileError("An error occurred while writing the search file.\n");
    return HELP_SEARCH_WRITE;
  }
  return HELP_OK;
}

void DeleteHelpOutput(WorkingSet *ws, const char *name) {
  if (!ws || !ws->Parameters || !name) return;
  unlink(OutputPath(ws, name).c_str());
}

// Each stage needs HELP_OK from the one before: merge, check, body, footer, flush, rename. A
// failure also removes the old output, so stale help does not stay behind.
int WriteHelpOutput(WorkingSet *ws, HelpAggregation &agg) {
  int result = agg.LastResult;
  if (result == HELP_OK) result = CheckBeforeWrite(agg);
  const std::string path = OutputPath(ws, kHelpOutputNames[agg.Kind - 1]);
  if (result != HELP_OK) {
    unlink(path.c_str());
    return result;
  }
  std::string temporary;
  HelpOutput *out = new HelpOutput;
  out->fd = OpenTemporary(path, &temporary);
  if (out->fd < 0) {
    delete out;
    HelpFileError("Unable to open file named:  %s.\n", path.c_str());
    unlink(path.c_str());
    return HELP_CONTENTS_OPEN;
  }
  if (agg.Header) out->Write(agg.Header);
  if (agg.Kind == HELP_SEARCH) {
    result = WriteSearchFile(agg.Search, *out);
  } else {
    // The root is not printed; the walk starts at its first child or sub-keyword. With none there
    // the writer returns false, which is treated as a write error below.
    bool written = agg.Kind == HELP_CONTENTS ? WriteContentsTree(agg.Tree->FirstChild, *out, true)
                                             : WriteIndexTree(agg.Tree->FirstSubKeyword, *out, true, &result);
    if (written) out->Write("</ul>\r\n");
    if (result == HELP_OK && (!written || out->failed)) {
      HelpFileError("An error occurred while writing either the contents or index file.\n");
      result = HELP_TREE_WRITE;
    }
  }
  if (result == HELP_OK && agg.Footer) out->Write(agg.Footer);
  // Up to 4096 bytes are still buffered here; without this flush they would be lost and a late
  // write error missed.
  if (result == HELP_OK && !out->Flush()) {
    if (agg.Kind == HELP_SEARCH) {
      HelpFileError("An error occurred while writing the search file.\n");
      result = HELP_SEARCH_WRITE;
    } else {
      HelpFileError("An error occurred while writing either the contents or index file.\n");
      result = HELP_TREE_WRITE;
    }
  }
  close(out->fd);
  delete out;
  if (result == HELP_OK && rename(temporary.c_str(), path.c_str()) != 0) {
    HelpFileError("Unable to open file named:  %s.\n", path.c_str());
    result = HELP_CONTENTS_OPEN;
  }
  if (result != HELP_OK) {
    unlink(temporary.c_str());
    unlink(path.c_str());
  }
  return result;
}

int AggregateHelpFiles(WorkingSet *ws) {
  // Without a configuration base there is no homepage directory to write into.
  if (!ws || !ws->Parameters || ws->Parameters->WBEMDirectory[0] == '\0') return 0;
  HelpRun run{};
  run.Group = kNewGroup;
  const AgentRecord *first = ws->AgentConfiguration;
  for (const AgentRecord *record = first; record; record = record->Next) {
    for (const AgentIniFile *ini = record->IniFiles; ini; ini = ini->Next) {
      const bool main = IsMainIniFile(ini->FileName);
      // A main ini file counts only under the first record; the same name under a later agent is
      // skipped, so it cannot pass as the main file.
      if (main && record != first) continue;
      const char *named[3] = {ini->HelpContents, ini->HelpIndex, ini->HelpSearch};
      for (int32_t kind = HELP_CONTENTS; kind <= HELP_SEARCH; ++kind) {
        if (named[kind - 1] && named[kind - 1][0]) MergeFile(ws, run, *record, *ini, main, kind, named[kind - 1]);
      }
    }
  }
  // Same-named entries may come from different agents, so grouping waits until the last file is
  // merged, and must be done before the tree is written.
  if (HelpAggregation *contents = run.Aggregations[HELP_CONTENTS - 1]) {
    GroupSameNamedEntries(run, *contents, contents->Tree);
  }
  for (int32_t kind = HELP_CONTENTS; kind <= HELP_SEARCH; ++kind) {
    if (HelpAggregation *agg = run.Aggregations[kind - 1]) {
      WriteHelpOutput(ws, *agg);
    } else {
      DeleteHelpOutput(ws, kHelpOutputNames[kind - 1]);
    }
  }
  HelpEndRun(run);
  return 0;
}
