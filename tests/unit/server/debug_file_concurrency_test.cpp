// Start-up and code 2003 racing for the debug file: one file for the process.
#include <thread>
#include <vector>

#include "debug_file_fixture.h"
#include "server/http_request.h"
#include "server/working_set.h"

namespace {

using kovatest::DebugFileTest;

// Eight threads race for the debug file, the even ones through the start-up call and the odd ones
// through the code 2003 path. After the join there must be one .bug file, and each odd thread must
// have been given its path.
TEST_F(DebugFileTest, RacingOpensMakeOneFile) {
  WorkingSet ws{};
  StartupParameters p = Parameters("<i>");
  ws.Parameters = &p;
  std::vector<std::thread> threads;
  std::vector<std::string> answers(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        TnxKovaOpenDebugFile(&p, "test", __LINE__);
        char path[320];
        DebugGetFilePath(path, sizeof path);
        // Each thread writes only its own element of a vector sized beforehand, so no lock is
        // needed.
        answers[static_cast<size_t>(i)] = path;
      } else {
        HttpRequest request{};
        request.WorkingSet = &ws;
        char path[320];
        GetDebugFileName(&request, path, sizeof path);
        answers[static_cast<size_t>(i)] = path;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  ASSERT_EQ(BugFiles().size(), 1u);
  const std::string own = OwnPath();
  for (size_t i = 1; i < answers.size(); i += 2) EXPECT_EQ(answers[i], own);
}

}  // namespace
