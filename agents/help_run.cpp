// The memory, events and per-kind records of one help aggregation run.
#include <cstdarg>
#include <cstring>

#include "agents/help_records.h"
#include "foundation/debug.h"
#include "foundation/pool.h"

namespace {

// Small records are cut one after another from the current block and large ones get a pool call of
// their own, both under the run's single root. No record is freed by itself: HelpEndRun releases
// them together, so pointers into a run, its HelpAggregation slots included, end with it.
constexpr char kLabel[] = "inifile";
// Small records are cut from blocks of this size, so a run of tens of thousands of
// entries makes a few hundred pool calls, not hundreds of thousands.
constexpr size_t kChunkSize = 262144;

}  // namespace

// Sizes round up to a multiple of 16, so 20 becomes 32. Requests above 65536 bytes leave the
// current block alone; when a smaller one does not fit, the rest of the block is abandoned.
void *HelpAllocate(HelpRun &run, size_t size) {
  size = (size + 15) & ~size_t{15};
  if (size > kChunkSize / 4) return TnxKovaCallocMemory(&run.Root, &run.Group, 1, size, kLabel, __LINE__);
  if (size > run.ChunkLeft) {
    run.Chunk = static_cast<char *>(TnxKovaCallocMemory(&run.Root, &run.Group, 1, kChunkSize, kLabel, __LINE__));
    run.ChunkLeft = kChunkSize;
  }
  void *block = run.Chunk;
  run.Chunk += size;
  run.ChunkLeft -= size;
  return block;
}

char *HelpCopy(HelpRun &run, const char *text, size_t length) {
  char *copy = static_cast<char *>(HelpAllocate(run, length + 1));
  if (length) memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char *HelpCopy(HelpRun &run, const char *text) { return HelpCopy(run, text ? text : "", text ? strlen(text) : 0); }

void HelpEndRun(HelpRun &run) {
  if (run.Root != 0) TnxKovaFreePools(run.Root, kLabel, __LINE__);
  run = HelpRun{};
  run.Group = kNewGroup;
}

void HelpFileError(const char *format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Passed through "%s" because the finished text may itself hold a '%', for instance from a file
  // name.
  DebugEventLog(EVENT_HELPFILE_ERROR, 1, "%s", text);
}

HelpAggregation *HelpAggregationOf(HelpRun &run, int32_t kind) {
  HelpAggregation *&slot = run.Aggregations[kind - 1];
  if (!slot) {
    slot = HelpNew<HelpAggregation>(run);
    slot->Kind = kind;
    if (kind == HELP_SEARCH) {
      run.TopicOffset = run.TopicTotal = run.KeywordTotal = run.StopWordTotal = 0;
    }
  }
  return slot;
}

// Agent "net", directory "help" and value "a.htm" give "net/help/a.htm"; a main file without a
// directory gives "/a.htm". Exactly length bytes of value are copied, so it needs no ending zero.
char *HelpTopicAddress(HelpRun &run, const HelpAggregation &agg, const char *value, size_t length) {
  const char *agent = (agg.Main || !agg.AgentName) ? "" : agg.AgentName;
  const char *directory = agg.HelpDirectory ? agg.HelpDirectory : "";
  size_t agentLength = strlen(agent);
  size_t directoryLength = strlen(directory);
  size_t total = agentLength + 1 + (directoryLength ? directoryLength + 1 : 0) + length;
  char *address = static_cast<char *>(HelpAllocate(run, total + 1));
  char *p = address;
  memcpy(p, agent, agentLength);
  p += agentLength;
  *p++ = '/';
  if (directoryLength) {
    memcpy(p, directory, directoryLength);
    p += directoryLength;
    *p++ = '/';
  }
  if (length) memcpy(p, value, length);
  p[length] = '\0';
  return address;
}
