#pragma once
// A stand-in for an HTTP proxy on a loopback port: it records the head of
// every request it receives (first line "GET http://host/... HTTP/1.1" or
// "CONNECT host:443 HTTP/1.1", then the header lines) and answers each with
// fixed bytes, forwarding nothing.
// Tests point proxy variables at it to see which requests a client sends
// through a proxy.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeProxy {
 public:
  explicit FakeProxy(std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The first lines of the requests so far; a connection that sent nothing
  // before closing counts as "".
  std::vector<std::string> requests() const;
  // The whole heads, request line and header lines, up to the blank line.
  std::vector<std::string> heads() const;
  // Waits until n requests have arrived; false after the timeout.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void serve();

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace testsupport
