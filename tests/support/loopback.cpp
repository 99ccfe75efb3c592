// Loopback clients for tests that drive a running instance (see loopback.h).
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/ssl.h>

namespace kovatest {

namespace {

// Port and address are stored in network byte order, as the socket calls expect.
sockaddr_in Loopback(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// The monotonic clock keeps the deadline in RunProgram unaffected by changes to the system time. 5
// s and 250000000 ns give 5250.
long long NowMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

// The port is left at zero, so bind lets the kernel pick a free one and getsockname reads it back.
// The socket never listens. When either call fails the result is port 1.
int ClosedLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) == 0;
  ::close(s);
  return bound ? ntohs(address.sin_port) : 1;
}

bool Connects(int port) {
  const int s = ConnectLoopback(port);
  if (s < 0) return false;
  close(s);
  return true;
}

int ConnectLoopback(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const sockaddr_in to = Loopback(port);
  if (connect(s, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Binding before connecting fixes the source address the server sees; the local port stays zero
// and is chosen by the kernel.
int ConnectFrom(const char *from, int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr(from);
  if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    close(s);
    return -1;
  }
  timeval limit{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Failures come back as text in place of an answer, so a caller must compare the result and not
// merely test it for being empty.
std::string TlsExchangeFrom(const char *from, int port, const std::string &text) {
  const int s = ConnectFrom(from, port);
  if (s < 0) return "no connection";
  SSL_CTX *context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL *tls = SSL_new(context);
  SSL_set_fd(tls, s);
  std::string answer;
  if (SSL_connect(tls) == 1) {
    SSL_write(tls, text.data(), static_cast<int>(text.size()));
    char piece[16384];
    for (;;) {
      const int n = SSL_read(tls, piece, sizeof piece);
      // A close by the server, an error and the 10 s receive limit set in ConnectFrom all end the
      // loop alike; what arrived before is still returned.
      if (n <= 0) break;
      answer.append(piece, static_cast<size_t>(n));
    }
  } else {
    answer = "no handshake";
  }
  SSL_free(tls);
  SSL_CTX_free(context);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
  close(s);
  return answer;
}

// The limit starts afresh with each piece received, so a slowly dripping peer can take longer in
// total. The socket stays open for the caller.
std::string ReadUntilClosed(int s, int timeout_seconds) {
  std::string got;
  char piece[16384];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, timeout_seconds * 1000) <= 0) break;
    const ssize_t n = recv(s, piece, sizeof piece, 0);
    if (n <= 0) break;
    got.append(piece, static_cast<size_t>(n));
  }
  return got;
}

// With 600 tries the pauses alone add up to 60 s before it gives up.
bool WaitUntilListening(int port, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (Connects(port)) return true;
    usleep(100 * 1000);
  }
  return false;
}

HeldPort::HeldPort(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  // A failed bind or listen leaves fd_ at -1, which the destructor checks. Connections are never
  // accepted here; the socket only occupies the port.
  if (fd_ >= 0 && (bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(fd_, 1) != 0)) {
    close(fd_);
    fd_ = -1;
  }
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) close(fd_);
}

std::string Exchange(int port, const std::string &text, int timeout_seconds) {
  std::string answer;
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return answer;
  timeval limit{timeout_seconds, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_in to = Loopback(port);
  if (connect(s, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
    size_t done = 0;
    while (done < text.size()) {
      // send may take only part of the text, so the next call continues at done. MSG_NOSIGNAL
      // turns a closed peer into an error instead of a SIGPIPE that would end the test process.
      const ssize_t n = send(s, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Half-closing tells the server that the request is complete while the answer can still be
    // received. It also runs after a failed send, since an early answer may already be waiting.
    shutdown(s, SHUT_WR);
    char piece[16384];
    for (;;) {
      const ssize_t n = recv(s, piece, sizeof piece, 0);
      if (n <= 0) break;
      answer.append(piece, static_cast<size_t>(n));
    }
  }
  close(s);
  return answer;
}

// Three pipes carry the child's standard streams, and one poll loop serves them until both outputs
// end or the deadline passes. exit_code stays -1 for an empty argv or a failed pipe or fork; a
// failed exec gives 127.
ProgramResult RunProgram(const std::vector<std::string> &argv, const std::string &input, int timeout_seconds) {
  ProgramResult result;
  if (argv.empty()) return result;
  // A child that exits before it read all its input must fail the write, not end
  // the test process.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return result;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return result;
  }
  // The argument array is built before the fork, because in a process with several threads the
  // child could find the heap locked by a thread that it does not have.
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The test process may block signals for its own threads; the child must not
    // inherit that, nor an ignored SIGPIPE.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent drops the child's ends; otherwise its own copies of the write ends would keep the
  // outputs from ever reaching their end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }

  // Feed the input and collect both outputs without blocking on either side.
  size_t fed = 0;
  int to_child = in[1];
  // With no input the pipe is closed at once, so a child reading its standard input sees the end
  // immediately.
  if (input.empty()) {
    close(to_child);
    to_child = -1;
  } else {
    // A blocking write larger than the free room in the pipe could stall while the child itself
    // waits for its output to be read.
    fcntl(to_child, F_SETFL, O_NONBLOCK);
  }
  const long long deadline = NowMilliseconds() + static_cast<long long>(timeout_seconds) * 1000;
  bool out_open = true, err_open = true, killed = false;
  // The loop ends when both outputs are closed, not when the child exits, so a descendant still
  // holding one of them keeps it going until the deadline.
  while (out_open || err_open) {
    pollfd fds[3];
    int count = 0;
    if (out_open) fds[count++] = {out[0], POLLIN, 0};
    if (err_open) fds[count++] = {err[0], POLLIN, 0};
    if (to_child >= 0) fds[count++] = {to_child, POLLOUT, 0};
    const long long left = deadline - NowMilliseconds();
    if (left <= 0) {
      if (!killed) kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // Each wait lasts at most one second. After an interrupted poll the entries still have zero
    // revents, so the pass below skips them and the deadline is checked again.
    if (poll(fds, static_cast<nfds_t>(count), static_cast<int>(left > 1000 ? 1000 : left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == to_child) {
        const ssize_t n = write(to_child, input.data() + fed, input.size() - fed);
        if (n > 0) fed += static_cast<size_t>(n);
        // A child that closed its input counts as fully fed: the pipe is closed, and its output is
        // still collected.
        if (n < 0 && errno != EAGAIN && errno != EINTR) fed = input.size();
        if (fed >= input.size()) {
          close(to_child);
          to_child = -1;
        }
        continue;
      }
      char piece[16384];
      const ssize_t n = read(fds[i].fd, piece, sizeof piece);
      std::string &into = fds[i].fd == out[0] ? result.out : result.err;
      if (n > 0) {
        // A read of 0 bytes means that all write ends are closed, and that stream leaves the poll
        // set; an interrupted read is tried again on the next pass.
        into.append(piece, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fds[i].fd == out[0]) out_open = false;
        else err_open = false;
      }
    }
  }
  // The child may close both outputs before taking all its input; closing the pipe lets it see the
  // end of the input before the wait below.
  if (to_child >= 0) close(to_child);
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed at the deadline by SIGKILL (9) gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool HaveProgram(const std::string &program) {
  const char *path = getenv("PATH");
  if (path == nullptr) return false;
  std::string all = path;
  size_t at = 0;
  // For "/usr/bin:/bin" the first pass tests the 8 characters before the colon, the second starts
  // at 9 and ends at 13, and at then becomes 14, which ends the loop.
  while (at <= all.size()) {
    size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    const std::string candidate = all.substr(at, end - at) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace kovatest
