// A check-list test instance: a WorkingSet whose search roots are one small tree of the
// test's own directory, a recorder of what each callback saw, and a bounded shutdown of
// the search thread.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "services/checklist.h"
#include "test_env.h"
#include "tnxkova/checklist.h"

namespace kovatest {

// One callback as the accessors showed it.
struct Seen {
  int state = -1;
  uintptr_t node = 0;
  void *object = nullptr;
  int error = -1;
  std::string absolute;  // "<null>" for NULL
  intptr_t size = 0, attributes = 0, writeTime = 0, checksum = -1, status = -1, beyond = -1;
  std::string company, description, version, language;
};

inline std::string TextOf(intptr_t value) {
  return value ? std::string(reinterpret_cast<const char *>(value)) : std::string("<null>");
}

// Records every callback of one request; answer decides the callback's answer (1 when
// unset).
struct Recorder {
  std::mutex mutex;
  std::vector<Seen> seen;
  std::function<int(WorkingSet *, const Seen &)> answer;

  static int Callback(WorkingSet *ws) {
    auto *self = static_cast<Recorder *>(KOVAGetCheckListUserObject(ws));
    Seen s;
    s.state = KOVACheckListState(ws);
    s.node = KOVAGetFileNode(ws);
    s.object = KOVAGetCheckListUserObject(ws);
    s.error = KOVACheckListError(ws);
    if (s.state == CHECKLIST_STATE_FOUND) {
      s.absolute = TextOf(KOVAGetFileInfo(ws, FILEINFO_ABSOLUTE_NAME));
      s.size = KOVAGetFileInfo(ws, FILEINFO_FILE_SIZE);
      s.attributes = KOVAGetFileInfo(ws, FILEINFO_ATTRIBUTES);
      s.writeTime = KOVAGetFileInfo(ws, FILEINFO_WRITE_TIME);
      s.checksum = KOVAGetFileInfo(ws, FILEINFO_CHECKSUM);
      s.status = KOVAGetFileInfo(ws, FILEINFO_FILE_STATUS);
      s.beyond = KOVAGetFileInfo(ws, 15);
      s.company = TextOf(KOVAGetFileInfo(ws, FILEINFO_COMPANY_NAME));
      s.description = TextOf(KOVAGetFileInfo(ws, FILEINFO_FILE_DESCRIPTION));
      s.version = TextOf(KOVAGetFileInfo(ws, FILEINFO_FILE_VERSION));
      s.language = TextOf(KOVAGetFileInfo(ws, FILEINFO_LANGUAGE));
    }
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->seen.push_back(s);
    }
    return self->answer ? self->answer(ws, s) : 1;
  }
  std::vector<int> States() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> states;
    for (const Seen &s : seen) states.push_back(s.state);
    return states;
  }
  int Count(int state) {
    int n = 0;
    for (int s : States()) n += s == state;
    return n;
  }
};

// Waits (bounded, 20 s) until done() holds; false when it never did.
inline bool WaitFor(const std::function<bool()> &done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class CheckListTest : public HermeticTest {
 protected:
  void SetUp() override {
    ws_ = TnxKovaAllocateWorkingSet("test", __LINE__);
    ASSERT_NE(ws_, nullptr);
    InstallCheckListHooks();
    tree_ = dir_ / "tree";
    mkdir(tree_.c_str(), 0755);
    TnxKovaSetSearchRoots({tree_});
  }
  void TearDown() override {
    StopSearch();
    TnxKovaSetSearchRoots({});
    TnxKovaServerHooks = kDefaultServerHooks;
    TnxKovaFreePools(ws_->MemoryRoot, "test", __LINE__);
  }
  // Shutdown's part: the flag, the signal, and the wait for the thread's end.
  void StopSearch() {
    ws_->Flags |= WS_SHUT_DOWN;
    TnxKovaServerHooks.SignalFileSearch(ws_);
    EXPECT_TRUE(WaitFor([&] { return ws_->FileSearchThread == 0; }));
  }
  size_t Queued() {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    size_t n = 0;
    if (ws_->SearchList) {
      for (CheckListRequest *r = ws_->SearchList->Queue; r; r = r->Next) ++n;
    }
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    return n;
  }
  void Check(FileNode *nodes, Recorder *recorder) { KOVACheckList(ws_, nodes, Recorder::Callback, recorder); }
  std::string Put(const std::string &relative, const std::string &content = "text") {
    const std::string path = tree_ + "/" + relative;
    EXPECT_TRUE(WriteFile(path, content));
    return path;
  }

  WorkingSet *ws_ = nullptr;
  std::string tree_;
};

}  // namespace kovatest
