// Requests with the same message id handled at once on several threads: each one parses
// its own body and hands on only its own properties, and each answer is whole.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agents/cim_provider.h"
#include "tests/support/test_env.h"

namespace {

// What one request thread's control block and hooks saw.
struct Seen {
  std::string body;
  std::vector<std::string> options;
};
// The hooks are shared by all threads and are not told which request they serve. A pointer per
// thread sends each call to the record of the request running on that thread.
thread_local Seen *seen = nullptr;

BOOL FakeWrite(HCONN, void *buffer, DWORD *size, DWORD) {
  seen->body.append(static_cast<const char *>(buffer), *size);
  return TRUE;
}
BOOL FakeSupport(HCONN, DWORD code, void *, DWORD *, void *) {
  return code == HSE_REQ_SEND_RESPONSE_HEADER;
}

// The same value goes into two properties, so a text taken from another thread's request shows up
// in either option.
std::string ModifyRequest(const std::string &value) {
  return "<CIM><MESSAGE ID=\"5\"><SIMPLEREQ><IMETHODCALL NAME=\"ModifyInstance\"><INSTANCE "
         "CLASSNAME=\"Tnx_Proxy\">"
         "<PROPERTY NAME=\"ZRNameList\"><VALUE>" +
         value + "</VALUE></PROPERTY><PROPERTY NAME=\"Logging\"><VALUE>" + value +
         "</VALUE></PROPERTY></INSTANCE></IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>";
}

class CimProviderConcurrency : public kovatest::HermeticTest {
 protected:
  // The hooks are installed before any thread starts and reset after all have joined, so the
  // threads just read them.
  void SetUp() override {
    TnxKovaCimHooks.IsAdministrator = [](EXTENSION_CONTROL_BLOCK *) { return true; };
    TnxKovaCimHooks.SetPasswordHash = [](EXTENSION_CONTROL_BLOCK *, const char *, const char *) { return 0; };
    TnxKovaCimHooks.SetObjectWorkingSet = [](EXTENSION_CONTROL_BLOCK *, const char *text) {
      seen->options.emplace_back(text);
      return 1;
    };
    // Without this, each of the 200 requests would wait out the pause that follows ModifyInstance.
    TnxKovaCimHooks.Sleep = [](int) {};
  }
  void TearDown() override { ResetCimProviderHooks(); }
};

TEST_F(CimProviderConcurrency, RequestsWithOneMessageIdDoNotMeet) {
  constexpr int kThreads = 4, kRounds = 50;
  // Sized before the threads start, so the vector never reallocates and each thread writes its own
  // element without a lock.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        // Unique for each request, for example "thread2-17", so a mix-up between threads or rounds
        // is visible.
        const std::string value = "thread" + std::to_string(t) + "-" + std::to_string(round);
        std::string body = ModifyRequest(value);
        Seen mine;
        seen = &mine;
        EXTENSION_CONTROL_BLOCK ecb{};
        ecb.cbSize = sizeof ecb;
        ecb.cbTotalBytes = static_cast<DWORD>(body.size());
        ecb.cbAvailable = static_cast<DWORD>(body.size());
        ecb.lpbData = reinterpret_cast<unsigned char *>(body.data());
        ecb.WriteClient = FakeWrite;
        ecb.ServerSupportFunction = FakeSupport;
        const DWORD result = ProcessProxyCimomRequest(&ecb);
        // The pointer is cleared while mine still exists, so it never refers to a record that has
        // gone.
        seen = nullptr;
        const std::vector<std::string> expected = {"ZRNameList=" + value, "Logging=" + value};
        // 202 is the length of the ModifyInstance success answer with a one-digit message id. A
        // longer or shorter body means that answers were mixed or cut.
        if (result == 0 || mine.options != expected || mine.body.size() != 202u ||
            mine.body.find("<MESSAGE ID=\"5\"") == std::string::npos) {
          failures[t] = value + ": " + mine.body;
          return;
        }
      }
    });
  }
  // Every thread must have ended before its failure text is read.
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
