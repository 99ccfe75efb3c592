// Loopback clients for tests that drive a running instance: connection probes, a held
// port, raw request exchanges (plain or TLS), and real client programs (curl, openssl, python3) run
// as child processes with a bound on their run time.
#pragma once

#include <string>
#include <vector>

namespace kovatest {

// True when a TCP connection to 127.0.0.1:port is accepted.
bool Connects(int port);

// A new plain connection to 127.0.0.1:port, or -1 when it is refused. The caller
// closes it.
int ConnectLoopback(int port);

// A connection from the local address `from` (127.0.0.2, ...) to 127.0.0.1:port with a
// 10 s receive time limit, or -1.
int ConnectFrom(const char *from, int port);

// A port of 127.0.0.1 on which nothing listens: a connection to it is refused.
int ClosedLoopbackPort();

// Every byte received on s until the peer closes, or until timeout_seconds pass
// without data.
std::string ReadUntilClosed(int s, int timeout_seconds = 15);

// Polls Connects every 100 ms, at most `tries` times; true once the port answers.
bool WaitUntilListening(int port, int tries = 600);

// A listening socket on any address that holds a port for its lifetime; fd is -1
// when the port could not be taken.
class HeldPort {
 public:
  explicit HeldPort(int port);
  ~HeldPort();
  HeldPort(const HeldPort &) = delete;
  HeldPort &operator=(const HeldPort &) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Sends text on a new plain connection to 127.0.0.1:port, half-closes the sending
// side, and returns every byte received until the server closes (or the receive
// times out after timeout_seconds without data).
std::string Exchange(int port, const std::string &text, int timeout_seconds = 30);

// Sends text over TLS (the server's certificate unchecked) on a connection from the
// local address `from` to 127.0.0.1:port, and returns every byte received until the
// server closes; "no connection" or "no handshake" when it gets no further.
std::string TlsExchangeFrom(const char *from, int port, const std::string &text);

// What a child program left behind.
struct ProgramResult {
  int exit_code = -1;  // 128+signal when killed, -1 when it could not be started
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs argv[0] (looked up in PATH) with input on its standard input. A program still
// running after timeout_seconds is killed.
ProgramResult RunProgram(const std::vector<std::string> &argv, const std::string &input = "",
                         int timeout_seconds = 60);

// True when program can be found in PATH.
bool HaveProgram(const std::string &program);

}  // namespace kovatest
