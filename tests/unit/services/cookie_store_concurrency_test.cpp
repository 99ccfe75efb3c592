// Two processes storing cookies into one store that does not exist yet, and threads of
// one process doing the same: no cookie is lost.
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.h"

namespace {

using kovatest::ClientInstance;

// Stores cookies from two writers or more at once and then counts the distinct names in the store
// file. Each writer calls StoreMany with its own prefix, so no cookie can replace another and a
// lost update shows as a smaller count. StoredNames reads the file directly, after the writers
// have been waited for.
void StoreMany(WorkingSet *ws, const std::string &prefix, int count) {
  for (int i = 0; i < count; ++i) {
    HttpClient *client = TnxKovaClientCreate(ws, 0);
    // A client that cannot be created is skipped; its missing cookie then fails the count.
    if (client == nullptr) continue;
    TnxKovaClientSetFullUrl(client, "http://h:2301/");
    const std::string text = " " + prefix + std::to_string(i) + "=v";
    TnxKovaClientManageCookie(client, text.c_str());
    TnxKovaClientFreeResources(client);
  }
}

std::set<std::string> StoredNames(const std::string &path) {
  const std::string data = kovatest::ReadFile(path);
  std::set<std::string> names;
  for (size_t at = 0; at + 8 <= data.size();) {
    // The record's size is read from bytes 4 and 5, low byte first, and counts the body after the
    // 8-byte head.
    const uint32_t size = static_cast<uint8_t>(data[at + 4]) | static_cast<uint8_t>(data[at + 5]) << 8;
    const std::string body = data.substr(at + 8, size);
    const std::string text = body.substr(body.find('\0') + 1);
    // The cookie text follows the body's first zero byte. For " c0=v" the "=" is at 3, so two
    // characters from 1 give "c0".
    names.insert(text.substr(1, text.find('=') - 1));
    at += 8 + size;
  }
  return names;
}

class CookieStoreConcurrency : public kovatest::HermeticTest {};

TEST_F(CookieStoreConcurrency, TwoProcessesLoseNoCookie) {
  ClientInstance instance(dir_.path());
  constexpr int kEach = 30;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    StoreMany(instance.get(), "c", kEach);
    // Leaves without destructors or test teardown, which belong to the parent.
    _exit(0);
  }
  StoreMany(instance.get(), "p", kEach);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(StoredNames(dir_ / "COOKIE.DAT").size(), 2u * kEach);
}

TEST_F(CookieStoreConcurrency, ThreadsLoseNoCookie) {
  ClientInstance instance(dir_.path());
  std::vector<std::thread> threads;
  // Four threads with ten cookies each; the underscore separates thread and cookie number.
  for (int t = 0; t < 4; ++t) threads.emplace_back(StoreMany, instance.get(), "t" + std::to_string(t) + "_", 10);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(StoredNames(dir_ / "COOKIE.DAT").size(), 40u);
  EXPECT_EQ(instance->ClientCount.load(), 0);
}

}  // namespace
