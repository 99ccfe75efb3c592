// The check list: queueing and the state-0 report, matches and their file information,
// requests that join a walk in progress, aborts, lost stop directories, what the walk
// never enters, pool use, and shutdown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "../foundation/pe_fixture.h"
#include "checklist_fixture.h"

namespace kovatest {
namespace {

// Drives KOVACheckList against a small directory tree and checks what the callbacks saw. A request
// is queued, the search thread walks the tree, and the recorder notes each state until completion,
// an abort or shutdown. Tests that need two requests at once start the second from inside a
// callback of the first and wait there until both are queued, which fixes the order without
// relying on timing. The image built here gives files version information to report.
std::string PeFile() {
  const Bytes image = PeImage(true, VersionBlock(u"040904B0", 0x409, 0x4B0, SampleStrings()));
  return std::string(image.begin(), image.end());
}

TEST_F(CheckListTest, AbandonedAtStateZeroQueuesNothingAndStartsNoThread) {
  Put("hit.txt");
  Recorder recorder;
  // This answer to the state-0 report gives the request up before any search begins.
  recorder.answer = [](WorkingSet *, const Seen &) { return CHECKLIST_STATE_ABORTED; };
  FileNode second{nullptr, "other.txt", 22};
  FileNode first{&second, "hit.txt", 11};
  Check(&first, &recorder);
  ASSERT_EQ(recorder.States(), std::vector<int>{0});
  // The report carries the first node of the list, 11, not that of the second.
  const Seen &s = recorder.seen[0];
  EXPECT_EQ(s.node, 11u);
  EXPECT_EQ(s.object, &recorder);
  EXPECT_EQ(s.error, 0);
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(ws_->FileSearchThread, 0);
  // The search list itself exists by now; just its queue is empty and its thread idle.
  EXPECT_EQ(ws_->SearchList->ThreadState, SEARCH_THREAD_IDLE);
}

TEST_F(CheckListTest, CallsWithoutCallbackNamesOrListReturnAtOnce) {
  Recorder recorder;
  // A node holds the next node, the file name and the caller's own value. Here the name is
  // missing; the calls below lack the list, the callback and the working set in turn.
  FileNode unnamed{nullptr, nullptr, 5};
  KOVACheckList(ws_, &unnamed, Recorder::Callback, &recorder);
  KOVACheckList(ws_, nullptr, Recorder::Callback, &recorder);
  FileNode named{nullptr, "x.txt", 5};
  KOVACheckList(ws_, &named, nullptr, &recorder);
  KOVACheckList(nullptr, &named, Recorder::Callback, &recorder);
  EXPECT_TRUE(recorder.seen.empty());
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(ws_->FileSearchThread, 0);
  // Accessors without a current request.
  EXPECT_EQ(KOVACheckListState(ws_), 0);
  EXPECT_EQ(KOVAGetFileNode(ws_), 0u);
  EXPECT_EQ(KOVAGetCheckListUserObject(ws_), nullptr);
  EXPECT_EQ(KOVAGetFileInfo(ws_, FILEINFO_ABSOLUTE_NAME), 0);
}

TEST_F(CheckListTest, NameWithDirectoryAndCaseMatchesAndReportsTheFile) {
  const std::string pe = Put("sub/lib.so", PeFile());
  const std::string text = Put("deeper/more/plain.dll", "no version here");
  // These two names contain "lib.so" with one character too many at the end or the front, so a
  // match on part of a name would show up as extra callbacks.
  Put("sub/lib.sox");
  Put("sub/xlib.so");
  Recorder recorder;
  FileNode plain{nullptr, "PLAIN.dll", 2};
  // The directory part before the last backslash is ignored and case does not matter, so this
  // finds sub/lib.so.
  FileNode lib{&plain, "X:\\dir\\LIB.So", 1};
  Check(&lib, &recorder);

  const std::vector<int> states = recorder.States();
  // State 0, one match for each of the two files, and completion.
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states.front(), CHECKLIST_STATE_QUEUED);
  EXPECT_EQ(states.back(), CHECKLIST_STATE_COMPLETE);
  EXPECT_EQ(recorder.seen.back().node, 0u);  // no current node at completion
  struct stat st {};
  ASSERT_EQ(stat(pe.c_str(), &st), 0);
  bool saw_pe = false, saw_text = false;
  for (const Seen &s : recorder.seen) {
    if (s.state != CHECKLIST_STATE_FOUND) continue;
    // The recorder presets these three fields to -1, so a 0 shows that the accessor answered.
    EXPECT_EQ(s.checksum, 0);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.beyond, 0);
    // The order of the two matches is not fixed, so the node value tells them apart.
    if (s.node == 1) {
      saw_pe = true;
      EXPECT_EQ(s.absolute, pe);
      EXPECT_EQ(s.size, st.st_size);
      EXPECT_EQ(s.writeTime, st.st_mtime);
      EXPECT_EQ(s.attributes & 0x30, 0x20);
      EXPECT_EQ(s.version, "5.94.0.1");
      EXPECT_EQ(s.company, "Tarnex Systems");
      EXPECT_EQ(s.language, "English (United States)");
    } else {
      saw_text = true;
      EXPECT_EQ(s.node, 2u);
      EXPECT_EQ(s.absolute, text);
      // A file without version data gives null for these texts, which the recorder writes as
      // "<null>".
      EXPECT_EQ(s.version, "<null>");
      EXPECT_EQ(s.company, "<null>");
      EXPECT_EQ(s.language, "<null>");
    }
  }
  EXPECT_TRUE(saw_pe);
  EXPECT_TRUE(saw_text);
  EXPECT_TRUE(WaitFor([&] { return Queued() == 0; }));
}

TEST_F(CheckListTest, RequestJoiningTheWalkCompletesAfterAFullRound) {
  for (int i = 0; i < 6; ++i) Put("d" + std::to_string(i) + "/hit.txt");
  Recorder first, second;
  std::future<void> joined;
  FileNode secondNode{nullptr, "hit.txt", 2};
  first.answer = [&](WorkingSet *, const Seen &s) {
    if (s.state == CHECKLIST_STATE_FOUND && !joined.valid()) {
      // Check blocks until its request ends, so the second request needs a thread of its own;
      // called directly it would hold up this callback.
      joined = std::async(std::launch::async, [&] { Check(&secondNode, &second); });
      // Waiting here keeps the first request unfinished until the second is in the queue.
      EXPECT_TRUE(WaitFor([&] { return Queued() == 2; }));
    }
    return 1;
  };
  FileNode firstNode{nullptr, "hit.txt", 1};
  Check(&firstNode, &first);
  // Waiting on a future that was never started is undefined, so this must be checked first.
  ASSERT_TRUE(joined.valid());
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.Count(CHECKLIST_STATE_FOUND), 6);
  EXPECT_EQ(first.Count(CHECKLIST_STATE_COMPLETE), 1);
  // Joined mid-walk: no state 0, and every file of the tree once round from its arrival.
  EXPECT_EQ(second.Count(CHECKLIST_STATE_QUEUED), 0);
  // A set counts different paths, so a file reported twice could not hide one that was missed.
  std::set<std::string> places;
  for (const Seen &s : second.seen) {
    if (s.state == CHECKLIST_STATE_FOUND) places.insert(s.absolute);
  }
  EXPECT_EQ(places.size(), 6u);
  EXPECT_EQ(second.States().back(), CHECKLIST_STATE_COMPLETE);
}

TEST_F(CheckListTest, ZeroAtAMatchAbortsOnlyThatRequest) {
  Put("a/hit.txt");
  Put("b/hit.txt");
  Recorder quitter, stayer;
  std::future<void> other;
  FileNode stayNode{nullptr, "hit.txt", 2};
  quitter.answer = [&](WorkingSet *, const Seen &s) {
    if (s.state == CHECKLIST_STATE_QUEUED) {
      other = std::async(std::launch::async, [&] { Check(&stayNode, &stayer); });
      // The count of 2 includes the request now reporting state 0: it is already in the queue
      // while its callback decides whether to go on.
      EXPECT_TRUE(WaitFor([&] { return Queued() == 2; }));
      return 1;
    }
    // The first match is answered with 0, which ends this request; the other one must still see
    // both files.
    return 0;
  };
  FileNode quitNode{nullptr, "hit.txt", 1};
  Check(&quitNode, &quitter);
  // An aborted request gets no completion report.
  EXPECT_EQ(quitter.States(), (std::vector<int>{CHECKLIST_STATE_QUEUED, CHECKLIST_STATE_FOUND}));
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(stayer.Count(CHECKLIST_STATE_FOUND), 2);
  EXPECT_EQ(stayer.States().back(), CHECKLIST_STATE_COMPLETE);
}

TEST_F(CheckListTest, RemovedStopDirectoryStillCompletes) {
  for (int i = 0; i < 4; ++i) Put("d" + std::to_string(i) + "/x/hit.txt");
  Recorder first, second;
  std::future<void> joined;
  std::string removed;
  FileNode secondNode{nullptr, "hit.txt", 2};
  // The first match brings in the second request, the next one deletes that request's stop
  // directory, and later matches do nothing more. The walk can then no longer reach the place
  // where the newcomer's round was to end.
  first.answer = [&](WorkingSet *ws, const Seen &s) {
    if (s.state != CHECKLIST_STATE_FOUND) return 1;
    if (!joined.valid()) {
      joined = std::async(std::launch::async, [&] { Check(&secondNode, &second); });
      EXPECT_TRUE(WaitFor([&] { return Queued() == 2; }));
    } else if (removed.empty()) {
      // By the next match the walk has given the newcomer its stop directory.
      OSCriticalSection(CS_SERVER, "test", __LINE__);
      // The newcomer stands second in the queue. Its stop directory is read and copied inside the
      // critical section because other threads use the list too.
      const char *stop = ws->SearchList->Queue->Next->StopDirectory;
      removed = stop ? stop : "";
      OSEndCriticalSection(CS_SERVER, "test", __LINE__);
      // Deleting the root itself would take away the whole tree and not just the stop directory.
      EXPECT_NE(removed, tree_);
      EXPECT_EQ(system(("rm -rf '" + removed + "'").c_str()), 0);
    }
    return 1;
  };
  FileNode firstNode{nullptr, "hit.txt", 1};
  Check(&firstNode, &first);
  ASSERT_TRUE(joined.valid());
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Without this check the test could pass although no stop directory had ever been set.
  EXPECT_FALSE(removed.empty());
  EXPECT_EQ(second.States().back(), CHECKLIST_STATE_COMPLETE);
}

// Builds dir/<name>/<name>/... below base with openat, so no working directory moves,
// until the path is longer than length; puts file at the bottom.
void DeepTree(const std::string &base, size_t length, const char *file) {
  // The fatal assertions return from this function only, which is why it returns void; the calling
  // test carries on after a failure.
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string name(200, 'n');
  size_t total = base.size();
  // Each level adds 201 characters. From a base of 50, twenty levels give 4070 and the
  // twenty-first gives 4271, which passes 4200 and ends the loop.
  while (total <= length) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    // Going down by descriptor keeps each name short, whereas the full path would exceed the
    // system's limit on path length.
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    // The parent is closed before the new descriptor is checked, so a failed open does not leak
    // it.
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    total += 1 + name.size();
  }
  const int f = openat(fd, file, O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  close(f);
  close(fd);
}

TEST_F(CheckListTest, WalkEntersNoLinkFifoOtherTreeOrOverlongPath) {
  Put("plain/hit.txt");
  const std::string outside = dir_ / "outside";
  ASSERT_TRUE(WriteFile(outside + "/hit.txt", "elsewhere"));
  // The link leads to the directory above the tree, so following it would come back to the tree
  // again and again.
  ASSERT_EQ(symlink("..", (tree_ + "/loop").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (tree_ + "/out").c_str()), 0);
  // Opening a FIFO for reading blocks until a writer appears. The walk may report it by name but
  // must not try to read version data from it.
  ASSERT_EQ(mkfifo((tree_ + "/hit.pipe").c_str(), 0644), 0);
  // Writing this file creates the directory that DeepTree opens as its base.
  ASSERT_TRUE(WriteFile(tree_ + "/deep/.keep", ""));
  DeepTree(tree_ + "/deep", 4200, "hit.txt");
  // The working directory belongs to the whole process, so the walk must not move it; it is
  // compared again at the end.
  char before[PATH_MAX];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);

  Recorder recorder;
  FileNode pipe{nullptr, "hit.pipe", 2};
  FileNode hit{&pipe, "hit.txt", 1};
  Check(&hit, &recorder);

  std::vector<std::string> found;
  for (const Seen &s : recorder.seen) {
    if (s.state != CHECKLIST_STATE_FOUND) continue;
    found.push_back(s.absolute);
    if (s.node == 2) {
      EXPECT_EQ(s.version, "<null>");
      EXPECT_EQ(s.attributes & 0x04, 0x04);
    }
  }
  // Directory order depends on the file system, so the paths are sorted before the comparison.
  std::sort(found.begin(), found.end());
  // The exact list proves that hit.txt was reported neither through the links nor at the bottom of
  // the deep tree.
  EXPECT_EQ(found, (std::vector<std::string>{tree_ + "/hit.pipe", tree_ + "/plain/hit.txt"}));
  char after[PATH_MAX];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
}

TEST_F(CheckListTest, PoolUseStaysFlatOverManyMatches) {
  const std::string pe = PeFile();
  // 300 files are spread over ten directories with 30 subdirectories each, and every file carries
  // version data to be loaded.
  for (int i = 0; i < 300; ++i) Put("d" + std::to_string(i % 10) + "/f" + std::to_string(i) + "/lib.so", pe);
  Recorder recorder;
  int firstPools = -1, lastPools = -1, matches = 0;
  recorder.answer = [&](WorkingSet *ws, const Seen &s) {
    if (s.state == CHECKLIST_STATE_FOUND) {
      EXPECT_EQ(s.version, "5.94.0.1");
      lastPools = TnxKovaPoolCount(ws->MemoryRoot);
      // The baseline is taken at the first match, when the memory for one match is already in use.
      // Pools kept per match would push the last count far above it.
      if (firstPools < 0) firstPools = lastPools;
      ++matches;
    }
    return 1;
  };
  FileNode lib{nullptr, "lib.so", 1};
  Check(&lib, &recorder);
  EXPECT_EQ(matches, 300);
  EXPECT_LE(lastPools, firstPools + 1);
}

TEST_F(CheckListTest, ShutdownReleasesBlockedCallersAndRefusesNewOnes) {
  Put("a/hit.txt");
  Put("b/hit.txt");
  Recorder first, second;
  std::future<void> blocked;
  // No file has this name, so the second request can only wait until shutdown releases it.
  FileNode secondNode{nullptr, "nothing.here", 2};
  first.answer = [&](WorkingSet *ws, const Seen &s) {
    if (s.state == CHECKLIST_STATE_FOUND && !blocked.valid()) {
      blocked = std::async(std::launch::async, [&] { Check(&secondNode, &second); });
      EXPECT_TRUE(WaitFor([&] { return Queued() == 2; }));
      // The flag is set before the signal, so that the search thread finds it when it wakes.
      ws->Flags |= WS_SHUT_DOWN;
      TnxKovaSignalSearchThread(ws);
    }
    return 1;
  };
  FileNode firstNode{nullptr, "hit.txt", 1};
  Check(&firstNode, &first);
  ASSERT_TRUE(blocked.valid());
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Shutdown lets both callers return without a completion report; the second gets no callback at
  // all.
  EXPECT_EQ(first.Count(CHECKLIST_STATE_COMPLETE), 0);
  EXPECT_TRUE(second.seen.empty());
  EXPECT_TRUE(WaitFor([&] { return ws_->FileSearchThread == 0; }));
  EXPECT_TRUE(WaitFor([&] { return Queued() == 0; }));

  Recorder late;
  // The flag is still set, so a new request returns without being queued.
  Check(&firstNode, &late);
  EXPECT_TRUE(late.seen.empty());
  EXPECT_EQ(Queued(), 0u);
}

TEST_F(CheckListTest, SignalWithoutSearchListDoesNothing) {
  // The list is created by the first request, and a signal before that must not create it.
  ASSERT_EQ(ws_->SearchList, nullptr);
  TnxKovaServerHooks.SignalFileSearch(ws_);
  EXPECT_EQ(ws_->SearchList, nullptr);
  EXPECT_EQ(TnxKovaServerHooks.SignalFileSearch, &TnxKovaSignalSearchThread);
}

TEST_F(CheckListTest, LaterRequestsReuseTheIdleThread) {
  Put("hit.txt");
  for (int i = 0; i < 3; ++i) {
    // A fresh recorder in each round keeps the counts of one request apart from the next.
    Recorder recorder;
    FileNode hit{nullptr, "hit.txt", 1};
    Check(&hit, &recorder);
    // Only the first request starts the thread and sees state 0.
    EXPECT_EQ(recorder.Count(CHECKLIST_STATE_QUEUED), i == 0 ? 1 : 0) << i;
    EXPECT_EQ(recorder.Count(CHECKLIST_STATE_FOUND), 1) << i;
    EXPECT_EQ(recorder.States().back(), CHECKLIST_STATE_COMPLETE) << i;
    // The thread outlives the request, which is what lets the next round do without a new start.
    EXPECT_NE(ws_->FileSearchThread, 0);
  }
}

}  // namespace
}  // namespace kovatest
