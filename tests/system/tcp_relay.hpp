#pragma once
// A TCP relay on a loopback port in front of a server, so that a test can cut
// a client off from the server while others still reach it directly.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace systest {

class TcpRelay {
 public:
  explicit TcpRelay(int targetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  // How many connections clients have opened to the relay so far.
  size_t accepted() const { return accepted_.load(); }
  // Closes every relayed connection and closes new ones as soon as they come,
  // until restore().
  void cut();
  // Relays each new connection for `lifetime` after accepting it, then
  // closes it, as a middlebox or an overloaded server may, until restore().
  void closeAfter(std::chrono::milliseconds lifetime);
  void restore();

 private:
  void run();
  void acceptOne();
  // Moves what fd has to read over to its peer; false when the link is done.
  bool forward(int fd, int peer);
  void closeLinks();

  int targetPort_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written to make run() look at the flags again
  std::mutex mu_;
  bool cut_ = false;
  std::optional<std::chrono::milliseconds> lifetime_;
  bool stopping_ = false;
  std::atomic<size_t> accepted_{0};
  struct Link {
    int client;
    int server;
    std::optional<std::chrono::steady_clock::time_point> closeAt;
  };
  std::vector<Link> links_;  // touched by run() only
  std::thread thread_;
};

}  // namespace systest
