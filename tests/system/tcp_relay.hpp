#pragma once
// A TCP relay on a loopback port in front of a server, so that a test can cut
// a client off from the server while others still reach it directly.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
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
  bool stopping_ = false;
  std::atomic<size_t> accepted_{0};
  std::vector<std::pair<int, int>> links_;  // (client side, server side); touched by run() only
  std::thread thread_;
};

}  // namespace systest
