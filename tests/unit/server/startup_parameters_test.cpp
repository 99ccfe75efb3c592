// Start-up refuses a bad record at once: one attempt, no wait, no instance, nothing
// counted or created.
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "server/lifecycle.h"
#include "test_env.h"
#include "tnxkova/lifecycle.h"

namespace {

// Calls the start-up and control functions with arguments they must turn down, and checks both the
// answer and the absence of side effects. The fixture fills a record that each test then spoils in
// one respect, and replaces the start-up sleeper with a recorder, so a retry would appear in
// g_waits instead of delaying the run. The remaining tests cover handles that were never started,
// the unload counter and the trimming of slashes.
std::vector<unsigned> g_waits;
void RecordWait(unsigned milliseconds) { g_waits.push_back(milliseconds); }

class StartupParametersTest : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    g_waits.clear();
    TnxKovaSetStartupSleeper(RecordWait);
    std::memset(&p_, 0, sizeof p_);
    p_.Size = KOVA_STARTUP_PARAMETERS_SIZE;
    std::strcpy(p_.KOVAName, "agent");
    std::strcpy(p_.WBEMDirectory, (dir_ / "base").c_str());
  }
  // RecordWait must not stay installed for later tests in the process.
  void TearDown() override { TnxKovaSetStartupSleeper(nullptr); }

  // The out pointer starts non-null, so finding nullptr afterwards proves that the refusal cleared
  // it. The base directory must not exist either, as start-up may create nothing before it has
  // checked the record.
  void ExpectRefused(const StartupParameters *p) {
    WorkingSet *ws = reinterpret_cast<WorkingSet *>(&p_);  // any non-NULL value
    EXPECT_EQ(KOVAStartupHTTPServer(p, &ws), KOVA_STARTUP_BAD_PARAMETERS);
    EXPECT_EQ(ws, nullptr);
    EXPECT_TRUE(g_waits.empty());
    EXPECT_EQ(TnxKovaInstanceCount(), 0);
    EXPECT_FALSE(kovatest::FileExists(dir_ / "base"));
  }

  StartupParameters p_;
};

TEST_F(StartupParametersTest, SizeOneOffIsRefused) {
  // One below and one above 1579, then zero: the size has to match exactly, so a larger record is
  // refused too.
  for (uint32_t size : {1578u, 1580u, 0u}) {
    p_.Size = size;
    ExpectRefused(&p_);
  }
}

TEST_F(StartupParametersTest, EmptyNameIsRefused) {
  p_.KOVAName[0] = '\0';
  ExpectRefused(&p_);
}

TEST_F(StartupParametersTest, NullRecordOrOutPointerIsRefused) {
  ExpectRefused(nullptr);
  // ExpectRefused always passes a valid out pointer, so this case repeats its checks by hand.
  EXPECT_EQ(KOVAStartupHTTPServer(&p_, nullptr), KOVA_STARTUP_BAD_PARAMETERS);
  EXPECT_TRUE(g_waits.empty());
  EXPECT_EQ(TnxKovaInstanceCount(), 0);
  EXPECT_FALSE(kovatest::FileExists(dir_ / "base"));
}

TEST(UnstartedHandle, ControlCallsDoNothing) {
  // Zeroed memory of a record's size is no instance: nothing is read through it.
  alignas(64) static unsigned char fake[4096];
  auto *ws = reinterpret_cast<WorkingSet *>(fake);
  KOVAShutdownHTTPServer(ws);
  KOVAShutdownHTTPServer(nullptr);
  KOVAWaitForShutdown(ws);
  KOVAWaitForShutdown(nullptr);
  EXPECT_EQ(KOVASignalShutdown(ws), 0);
  EXPECT_EQ(KOVASignalShutdown(nullptr), 0);
  EXPECT_EQ(KOVAUninstall(nullptr, nullptr, 1), 12);
  EXPECT_EQ(KOVAUninstall(ws, nullptr, 1), 12);
  EXPECT_EQ(KOVARegisterArchive(nullptr, "/", "a.zip"), 0);
  EXPECT_EQ(KOVASetIsapiStackSize(nullptr, 100000), 0);
  EXPECT_EQ(KOVAGetSystemName(nullptr), nullptr);
  // The calls must not write through the handle either, so every byte is still zero.
  for (unsigned char byte : fake) ASSERT_EQ(byte, 0);
}

TEST(UnloadControl, AllowAtZeroDoesNothing) {
  // The counter is shared by the process, so the expected values 1 and 2 hold only from a start at
  // zero.
  ASSERT_EQ(TnxKovaUnloadBlockCount(), 0);
  KOVAAllowUnload();
  EXPECT_EQ(TnxKovaUnloadBlockCount(), 0);
  EXPECT_EQ(KOVABlockUnload(), 1);
  EXPECT_EQ(KOVABlockUnload(), 2);
  KOVAAllowUnload();
  KOVAAllowUnload();
  EXPECT_EQ(TnxKovaUnloadBlockCount(), 0);
}

TEST(StripTrailingSlashesTest, RemovesEverySlashAtTheEnd) {
  // The tail mixes both kinds of slash, and both are removed.
  char a[] = "/x/y//\\/";
  StripTrailingSlashes(a);
  EXPECT_STREQ(a, "/x/y");
  char b[] = "/";
  StripTrailingSlashes(b);
  // A lone slash gets no exception as a root: the result is empty.
  EXPECT_STREQ(b, "");
}

}  // namespace
