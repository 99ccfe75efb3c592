// A scripted HTTP peer (fake_peer.py) run as a child process for the tests between
// instances, and what its log tells.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"

namespace kovatest {

// The clock fake_peer.py stamps its log with (CLOCK_MONOTONIC), in seconds.
inline double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A fake_peer.py process; its log holds one "time target" line per request.
struct Peer {
  pid_t pid = -1;
  std::string log;
  ~Peer() { Stop(); }
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // Every logged line as its time and target, in order.
  std::vector<std::pair<double, std::string>> Entries() const {
    std::vector<std::pair<double, std::string>> entries;
    const std::string text = kovatest::ReadFile(log);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      const size_t blank = line.find(' ');
      if (blank != std::string::npos) entries.emplace_back(std::stod(line.substr(0, blank)), line.substr(blank + 1));
      at = end + 1;
    }
    return entries;
  }
  // The time of the first target that begins with prefix; -1 when none.
  double FirstTime(const std::string &prefix) const {
    for (const auto &[time, target] : Entries())
      if (target.compare(0, prefix.size(), prefix) == 0) return time;
    return -1;
  }
  // The targets logged so far that begin with prefix.
  std::vector<std::string> Targets(const std::string &prefix = "") const {
    std::vector<std::string> targets;
    for (const auto &[time, target] : Entries())
      if (target.compare(0, prefix.size(), prefix) == 0) targets.push_back(target);
    return targets;
  }
};

// Starts script on port with options and waits (10 s at most) until it listens.
inline bool StartPeer(Peer &peer, const std::string &script, const std::string &dir, int port,
                      const std::vector<std::string> &options) {
  const std::string name = dir + "/peer" + std::to_string(port);
  peer.log = name + ".log";
  const std::string ready = name + ".ready";
  std::vector<std::string> argv{"python3", script, "--port", std::to_string(port), "--log", peer.log,
                                "--ready", ready};
  argv.insert(argv.end(), options.begin(), options.end());
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp("python3", args.data());
    _exit(127);
  }
  peer.pid = pid;
  for (int i = 0; i < 100; ++i) {
    if (kovatest::FileExists(ready)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace kovatest
