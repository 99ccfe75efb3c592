// The replay cache: a map of signatures with their expiry, in insertion order for the
// drop of the oldest, under a leaf mutex.
#include "security/replay_cache.h"

#include <deque>
#include <mutex>
#include <unordered_map>

#include "security/security_clock.h"

namespace {

// Remembers keys until they expire and refuses a second insert before then. g_held answers the
// lookup and g_order names the next key to drop; both change together under g_mutex, and each held
// key is queued once. ReplayCacheTag follows a successful insert, so a refused caller can read 0
// if the tag is not recorded yet.
constexpr size_t kMaxEntries = 4096;

struct Held {
  time_t Expires;
  uint64_t Tag;
};

std::mutex g_mutex;
std::unordered_map<std::string, Held> g_held;
std::deque<std::string> g_order;

}  // namespace

bool ReplayCacheInsert(const std::string &key, time_t expires, uint64_t *firstTag) {
  const time_t now = SecurityNow();
  std::lock_guard<std::mutex> lock(g_mutex);
  auto found = g_held.find(key);
  if (found != g_held.end() && found->second.Expires >= now) {
    if (firstTag != nullptr) *firstTag = found->second.Tag;
    return false;
  }
  if (found != g_held.end()) {
    // An expired key is renewed in place and keeps its position in g_order; queuing it again would
    // let the older queue entry erase the renewed one.
    found->second = {expires, 0};
    return true;
  }
  while (g_held.size() >= kMaxEntries && !g_order.empty()) {
    g_held.erase(g_order.front());
    g_order.pop_front();
  }
  g_held.emplace(key, Held{expires, 0});
  g_order.push_back(key);
  return true;
}

void ReplayCacheTag(const std::string &key, uint64_t tag) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto found = g_held.find(key);
  if (found != g_held.end()) found->second.Tag = tag;
}

void ReplayCacheReset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_held.clear();
  g_order.clear();
}
