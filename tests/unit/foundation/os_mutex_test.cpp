// Mutexes: the named mutex held across processes and freed by the holder's death, and
// unnamed mutexes that keep their owner.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/os_mutex.h"

namespace {

// Passes the same mutex between two processes, two handles in one process, and two threads, and
// checks who gets it and whose release is accepted. The tests that take a named mutex put the
// process id in its name, so two runs on one machine do not contend; the fork test builds the name
// before forking, so parent and child agree on it. The unnamed tests share the handle itself
// between threads. Handles come from OSCreateMutex and go back through OSCloseMutex, which also
// gives up a mutex the caller still holds.
std::string UniqueName(const char *tag) { return std::string("KovaTest") + tag + std::to_string(getpid()); }

TEST(NamedMutex, AHolderInAnotherProcessExcludesUsUntilItDies) {
  const std::string name = UniqueName("Fork");
  int held[2], go[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  // The child reports over one pipe and then blocks on the other, so it holds the mutex for as
  // long as the parent needs. It leaves by _exit without releasing or closing, so only its death
  // can free the mutex, and the copied test runner does no cleanup of its own.
  if (child == 0) {
    OSMutex *mutex = OSCreateMutex(nullptr, 0, name.c_str());
    const char answer = mutex && OSWaitForMutex(mutex, 0) ? 'y' : 'n';
    (void)!write(held[1], &answer, 1);
    char unused;
    (void)!read(go[0], &unused, 1);  // until the parent has looked
    _exit(0);                        // dies holding it
  }
  char answer = 0;
  ASSERT_EQ(read(held[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');

  OSMutex *mutex = OSCreateMutex(nullptr, 0, name.c_str());
  ASSERT_NE(mutex, nullptr);
  EXPECT_FALSE(OSWaitForMutex(mutex, 300));
  EXPECT_FALSE(OSReleaseMutex(mutex)) << "we never held it";

  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  // Reaping the child first proves it is gone, so the next wait tests the freed mutex and does not
  // race with the exit.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(OSWaitForMutex(mutex, 300));
  EXPECT_TRUE(OSReleaseMutex(mutex));
  EXPECT_TRUE(OSCloseMutex(mutex));
  for (int fd : {held[0], held[1], go[0], go[1]}) close(fd);
}

TEST(NamedMutex, InitiallyOwnedIsOneTry) {
  const std::string name = UniqueName("Owned");
  OSMutex *first = OSCreateMutex(nullptr, 1, name.c_str());
  OSMutex *second = OSCreateMutex(nullptr, 1, name.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr) << "the handle comes back even when the try failed";
  EXPECT_FALSE(OSReleaseMutex(second));
  EXPECT_FALSE(OSWaitForMutex(second, 0));
  EXPECT_TRUE(OSReleaseMutex(first));
  EXPECT_TRUE(OSWaitForMutex(second, 0));
  EXPECT_TRUE(OSCloseMutex(second));  // releases it
  EXPECT_TRUE(OSWaitForMutex(first, 0));
  EXPECT_TRUE(OSCloseMutex(first));
}

TEST(NamedMutex, ANameTooLongForTheSocketNamespaceIsRefused) {
  EXPECT_EQ(OSCreateMutex(nullptr, 0, std::string(108, 'n').c_str()), nullptr);
  // The process id comes first and the cut keeps 107 characters, so the name stays unique at the
  // longest accepted length. One more character, 108, is refused above.
  OSMutex *longest = OSCreateMutex(nullptr, 0, (UniqueName("") + std::string(107, 'n')).substr(0, 107).c_str());
  ASSERT_NE(longest, nullptr);
  EXPECT_TRUE(OSWaitForMutex(longest, 0));
  EXPECT_TRUE(OSCloseMutex(longest));
}

TEST(UnnamedMutex, TwoThreadsExcludeEachOther) {
  OSMutex *mutex = OSCreateMutex(nullptr, 0, nullptr);
  ASSERT_NE(mutex, nullptr);
  ASSERT_TRUE(OSWaitForMutex(mutex, kOSInfinite));
  // Both start true, so the false results below can only come from the thread.
  bool other_got = true, other_released = true;
  std::thread([&] {
    other_got = OSWaitForMutex(mutex, 50);
    other_released = OSReleaseMutex(mutex);
  }).join();
  EXPECT_FALSE(other_got);
  EXPECT_FALSE(other_released) << "another thread's release is refused";
  EXPECT_TRUE(OSReleaseMutex(mutex));
  std::thread([&] {
    other_got = OSWaitForMutex(mutex, 50);
    other_released = OSReleaseMutex(mutex);
  }).join();
  EXPECT_TRUE(other_got);
  EXPECT_TRUE(other_released);
  EXPECT_TRUE(OSCloseMutex(mutex));
}

TEST(UnnamedMutex, TheOwnerMayTakeItAgainAndCloseFreesIt) {
  OSMutex *mutex = OSCreateMutex(nullptr, 1, nullptr);
  ASSERT_NE(mutex, nullptr);
  // Created owned is one take and this is the second. The single release leaves one, which is why
  // the other thread fails and the close still has something to free.
  EXPECT_TRUE(OSWaitForMutex(mutex, 0));
  EXPECT_TRUE(OSReleaseMutex(mutex));
  bool other_got = true;
  std::thread([&] { other_got = OSWaitForMutex(mutex, 0); }).join();
  EXPECT_FALSE(other_got) << "one release of two takes must keep it held";
  EXPECT_TRUE(OSCloseMutex(mutex));
  EXPECT_TRUE(OSCloseMutex(nullptr));
}

TEST(UnnamedMutex, AMutexHeldByAnotherThreadIsNotFreed) {
  OSMutex *mutex = OSCreateMutex(nullptr, 0, nullptr);
  ASSERT_NE(mutex, nullptr);
  std::atomic<bool> taken{false}, done{false};
  std::thread holder([&] {
    OSWaitForMutex(mutex, kOSInfinite);
    taken = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    OSReleaseMutex(mutex);
  });
  while (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The holder keeps the mutex until done is set, so this close meets a foreign owner. The refusal
  // must leave the handle usable: the holder still releases through it, and it is closed again
  // after the join.
  EXPECT_FALSE(OSCloseMutex(mutex));
  done = true;
  holder.join();
  EXPECT_TRUE(OSCloseMutex(mutex));
}

}  // namespace
