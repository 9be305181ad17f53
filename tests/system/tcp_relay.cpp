#include "system/tcp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace systest {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(int targetPort) : targetPort_(targetPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe(wake_) != 0) {
    throw std::runtime_error("tcp relay: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  (void)::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpRelay::cut() {
  {
    std::lock_guard lock(mu_);
    cut_ = true;
  }
  (void)::write(wake_[1], "x", 1);
}

void TcpRelay::restore() {
  std::lock_guard lock(mu_);
  cut_ = false;
}

void TcpRelay::run() {
  for (;;) {
    bool cut = false;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      cut = cut_;
    }
    if (cut) closeLinks();

    std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const auto& [client, server] : links_) {
      fds.push_back({client, POLLIN, 0});
      fds.push_back({server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents != 0) {
      char drain[64];
      (void)::read(wake_[0], drain, sizeof drain);
    }
    if (fds[0].revents != 0) acceptOne();
    // Links are visited back to front so that closing one keeps the indices of the rest.
    for (size_t i = (fds.size() - 2) / 2; i-- > 0;) {
      const auto [client, server] = links_[i];
      const bool clientOk = fds[2 + 2 * i].revents == 0 || forward(client, server);
      const bool serverOk = fds[3 + 2 * i].revents == 0 || forward(server, client);
      if (clientOk && serverOk) continue;
      ::close(client);
      ::close(server);
      links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  closeLinks();
}

void TcpRelay::acceptOne() {
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  ++accepted_;
  bool cut = false;
  {
    std::lock_guard lock(mu_);
    cut = cut_;
  }
  const int server = cut ? -1 : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(targetPort_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  links_.emplace_back(client, server);
}

bool TcpRelay::forward(int fd, int peer) {
  char buf[64 * 1024];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 && writeAll(peer, buf, static_cast<size_t>(n));
}

void TcpRelay::closeLinks() {
  for (const auto& [client, server] : links_) {
    ::close(client);
    ::close(server);
  }
  links_.clear();
}

}  // namespace systest
