// Management servers registering and administrators setting their states from several
// request threads at once, while pages list them: every change and every copy of the
// lists happens under CS_SERVER, and each list ends with what was registered.
#include <cstdarg>
#include <thread>

#include "pages/object_tags.h"
#include "settings_fixture.h"

namespace kovatest {
namespace {

// The print callback has no argument for a context, so the text goes to a variable of the calling
// thread and needs no lock.
thread_local std::string t_page;
int Collect(EXTENSION_CONTROL_BLOCK *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[1024];
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  t_page += buffer;
  return 0;
}

class SettingsFormConcurrency : public SettingsTest {
 protected:
  // A request of its own for one thread: an administrator's same-origin POST.
  HttpRequest *ThreadRequest(EXTENSION_CONTROL_BLOCK *control) {
    // The request has no socket, as nothing is sent. Without Origin and Referer a POST counts as
    // same-origin, so a Host header is enough for the state changes to apply.
    HttpRequest *request = NewBareRequest(ws_, -1, "10.0.0.9", "test");
    request->Method = METHOD_POST;
    request->Extension = &extension_;
    snprintf(request->SessionGroup, sizeof request->SessionGroup, "administrator");
    AddHeaderEntry(&ws_->MemoryRoot, &request->MemoryGroup, &request->Headers, "Host", "h", HEADER_APPEND);
    *control = EXTENSION_CONTROL_BLOCK{};
    control->cbSize = sizeof *control;
    control->ConnID = request;
    control->lpszMethod = const_cast<char *>("POST");
    return request;
  }
};

TEST_F(SettingsFormConcurrency, RegistrationsStatesAndListingsAtOnce) {
  // The fixture's hook appends to g_calls without a lock, so it is replaced before the threads
  // start.
  TnxKovaServerHooks.BroadcastAndNotifyServer = [](WorkingSet *, int, int) {};
  constexpr int kThreads = 4;
  constexpr int kPorts = 40;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EXTENSION_CONTROL_BLOCK control;
      HttpRequest *request = ThreadRequest(&control);
      for (int round = 0; round < 3; ++round) {
        for (int port = 1; port <= kPorts; ++port) {
          // Even threads register on list 0 and odd ones on list 1. The port is port * 4 + t, from
          // 4 to 163, and no two threads share one: thread 1 uses 5, 9 and so on up to 161.
          const std::string address = t % 2 == 0 ? "10.0.0.5" : "10.0.0.6";
          const std::string form = "IPAddress=" + address + "&Port=" + std::to_string(port * kThreads + t) +
                                   "&HostName=ms" + std::to_string(t);
          SetObjectWorkingSet(&control, form.c_str(), nullptr);
          const std::string state = "Server:" + std::to_string(t % 2) + ":150994954:" +
                                    std::to_string(port * kThreads + t) + "=r" + std::to_string(round);
          SetObjectWorkingSet(&control, state.c_str(), nullptr);
        }
      }
      TnxKovaClearPool(ws_->MemoryRoot, request->MemoryGroup, "test", __LINE__);
    });
  }
  std::thread lister([&] {
    EXTENSION_CONTROL_BLOCK control;
    HttpRequest *request = ThreadRequest(&control);
    while (!done) {
      t_page.clear();
      ObjectManagementServers(&control, Collect, 0);
    }
    TnxKovaClearPool(ws_->MemoryRoot, request->MemoryGroup, "test", __LINE__);
  });
  for (std::thread &thread : threads) thread.join();
  // Set only after the registering threads have ended, so the lister keeps copying the lists for
  // as long as they change.
  done = true;
  lister.join();

  for (int index = 0; index < 2; ++index) {
    // Two threads with 40 ports each give 80 entries a list, below the limit of 256. Rounds two
    // and three must find the entries of the first and add none; the last state written is "r2".
    // No lock is needed here, as all threads have been joined.
    EXPECT_EQ(EntriesOf(index), kThreads / 2 * kPorts) << index;
    for (ManagementServerEntry *e = ws_->ManagementServers[index]; e != nullptr; e = e->Next)
      EXPECT_EQ(ServerEntryValue(e->Registration), "r2") << e->Port;
  }
}

}  // namespace
}  // namespace kovatest
