// The check list under concurrent callers: one thread and one state-0 report for many
// first callers, and every caller answered when requests arrive around the moment the
// queue runs empty.
#include <atomic>
#include <thread>
#include <vector>

#include "checklist_fixture.h"

namespace kovatest {
namespace {

// Calls the check list from several threads at once, using the fixture's tree, recorders and queue
// count. The first test lines up its callers so that they compete to start the search thread; the
// second repeats short requests so that new ones arrive while the queue is draining. Each Check
// call returns only when its request has ended, so a recorder can be read afterwards.
TEST_F(CheckListTest, ManyFirstCallersStartOneThread) {
  Put("a/hit.txt");
  constexpr int kCallers = 8;
  std::vector<Recorder> recorders(kCallers);
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // The callers spin until all eight have arrived, so that their requests really overlap.
      ++ready;
      while (ready.load() < kCallers) std::this_thread::yield();
      FileNode hit{nullptr, "hit.txt", static_cast<uintptr_t>(i)};
      Check(&hit, &recorders[i]);
    });
  }
  for (std::thread &t : callers) t.join();
  // State 0 is summed over all recorders, since any one of the callers may be the one that starts
  // the thread.
  int starts = 0;
  for (Recorder &r : recorders) {
    starts += r.Count(CHECKLIST_STATE_QUEUED);
    EXPECT_EQ(r.States().back(), CHECKLIST_STATE_COMPLETE);
    EXPECT_GE(r.Count(CHECKLIST_STATE_FOUND), 1);
  }
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(WaitFor([&] { return Queued() == 0; }));
}

TEST_F(CheckListTest, CallersAroundTheEmptyQueueAreAllAnswered) {
  Put("hit.txt");
  constexpr int kCallers = 6;
  constexpr int kRounds = 25;
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        Recorder recorder;
        FileNode hit{nullptr, "hit.txt", static_cast<uintptr_t>(i)};
        Check(&hit, &recorder);
        if (recorder.States().back() == CHECKLIST_STATE_COMPLETE) ++answered;
        // The yield falls in different rounds for neighbouring threads, which varies the arrival
        // times.
        if ((round + i) % 3 == 0) std::this_thread::yield();
      }
    });
  }
  for (std::thread &t : callers) t.join();
  // 6 callers with 25 rounds each make 150 completed requests.
  EXPECT_EQ(answered.load(), kCallers * kRounds);
  EXPECT_TRUE(WaitFor([&] { return Queued() == 0; }));
}

}  // namespace
}  // namespace kovatest
