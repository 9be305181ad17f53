/*
 * Runs a fake proxy on a loopback listener with one background thread. serve accepts one
 * connection at a time, reads until the blank line that ends the request head, records the head
 * under mu_, then writes the fixed answer and closes. heads, requests and waitForRequests read
 * that record from other threads under the same lock.
 */
#include "support/fake_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/ports.hpp"

namespace testsupport {

FakeProxy::FakeProxy(std::string answer) : answer_(std::move(answer)) {
  const lb::Result<Listener> listener = listenOnLoopback(0, 16);
  if (!listener) return;
  fd_ = listener->fd;
  port_ = listener->port;
  // The thread starts only after fd_ and port_ are set, because serve reads fd_.
  thread_ = std::thread([this] { serve(); });
}

FakeProxy::~FakeProxy() {
  // Shutting the listener down makes the blocked accept4 fail, so serve returns and the join below
  // can finish.
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FakeProxy::requests() const {
  std::vector<std::string> lines;
  // A head "CONNECT h:443 HTTP/1.1\r\nHost: h" keeps "CONNECT h:443 HTTP/1.1"; a head with no CRLF
  // is kept whole.
  for (const std::string& head : heads()) lines.push_back(head.substr(0, head.find("\r\n")));
  return lines;
}

std::vector<std::string> FakeProxy::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

bool FakeProxy::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return heads_.size() >= n; });
}

void FakeProxy::serve() {
  for (;;) {
    const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(conn, buf, sizeof buf);
      // A client that closes early still has its partial head recorded, since the find below then
      // keeps everything read.
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the answer goes out, so a client that has its answer finds its request here.
      std::lock_guard lock(mu_);
      heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
      changed_.notify_all();
    }
    (void)!write(conn, answer_.data(), answer_.size());
    close(conn);
  }
}

}  // namespace testsupport
