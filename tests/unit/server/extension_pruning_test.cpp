// The main-port instance's pruning of its proxied records: ghosts, duplicates on one
// port, and agent ports without exactly one pair of records.
#include <set>
#include <string>
#include <vector>

#include "registry_fixture.h"
#include "server/extension_pruning.h"

namespace {

std::set<int> g_bound;
int BoundFromSet(int port, WorkingSet *) { return g_bound.count(port) ? 10048 : 0; }

struct Entry {
  const char *name;
  const char *port;
};

struct PruneCase {
  const char *what;
  std::vector<Entry> records;  // in list order
  std::vector<std::string> kept;
};

class Pruning : public kovatest::HermeticTest, public ::testing::WithParamInterface<PruneCase> {
 protected:
  void SetUp() override {
    g_bound = {2301, 49400, 49401, 49402, 49500};
    g_TnxKovaIsPortBound = BoundFromSet;
  }
  void TearDown() override { g_TnxKovaIsPortBound = saved_; }
  // Records registered under unique names, then given the case's fields, so the
  // registry's own duplicate rules do not act first.
  void Give(const std::vector<Entry> &records) {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    int n = 0;
    for (const Entry &e : records) {
      KOVAIsapiReference r;
      TnxKovaInitIsapiReference(&r);
      snprintf(r.Name, sizeof r.Name, "/unique%d", n++);
      snprintf(r.HostInetPort, sizeof r.HostInetPort, "1");
      KOVAIsapiReference *registered = nullptr;
      ASSERT_EQ(TnxKovaRegisterIsapiReference(me_.get(), &r, &registered), 0);
      snprintf(registered->Name, sizeof registered->Name, "%s", e.name);
      snprintf(registered->HostInetPort, sizeof registered->HostInetPort, "%s", e.port);
    }
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }
  std::vector<std::string> List() {
    std::vector<std::string> list;
    for (KOVAIsapiReference *r = me_->Extensions; r; r = r->Next) list.push_back(std::string(r->Name) + "@" + r->HostInetPort);
    return list;
  }
  kovatest::TestInstance me_{dir_.path(), "main", 2301, 1};
  int (*saved_)(int, WorkingSet *) = g_TnxKovaIsPortBound;
};

TEST_P(Pruning, RemovesWhatTheRulesName) {
  const PruneCase &c = GetParam();
  Give(c.records);
  // List order is the registry's (newest first), so the expectation is a set.
  const std::vector<std::string> before = List();
  const int result = cleanUpIsapiList(me_.get());
  std::vector<std::string> after = List();
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), std::set<std::string>(c.kept.begin(), c.kept.end()))
      << c.what;
  EXPECT_EQ(result, after.size() != before.size() ? 1 : 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pruning,
    ::testing::Values(
        PruneCase{"ghost and withdrawn", {{"/a", "49403"}, {"/b", "-1"}, {"/c", "x"}, {"/m", "2301"}}, {"/m@2301"}},
        PruneCase{"a pair stays", {{"/", "49400"}, {"/x", "49400"}}, {"/@49400", "/x@49400"}},
        PruneCase{"three on a port all go", {{"/", "49400"}, {"/X", "49400"}, {"/X", "49400"}}, {}},
        PruneCase{"two names alone: duplicate, then partner", {{"/p", "49401"}, {"/q", "49401"}}, {}},
        PruneCase{"two roots on the main port: the later goes", {{"/", "2301"}, {"/", "2301"}}, {"/@2301"}},
        PruneCase{"the top of the range is exempt", {{"/solo", "49500"}}, {"/solo@49500"}},
        PruneCase{"nothing to do", {{"/m", "2301"}, {"/", "49402"}, {"/y", "49402"}}, {"/m@2301", "/@49402", "/y@49402"}}),
    [](const ::testing::TestParamInfo<PruneCase> &info) { return "Case" + std::to_string(info.index); });

// Which of two names on one port is "later" is the list order.
TEST_F(Pruning, OfTwoNamesTheLaterInTheListGoesFirst) {
  g_bound = {2301};
  Give({{"/first", "2301"}, {"/second", "2301"}});
  const std::string head = List().front();
  EXPECT_EQ(cleanUpIsapiList(me_.get()), 1);
  EXPECT_EQ(List(), std::vector<std::string>{head});
}

}  // namespace
