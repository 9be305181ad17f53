/*
 * Relays TCP connections from a loopback listener to a target loopback port on a background
 * thread, so a test can break or time-limit them. The constructor opens the listener and a wake-up
 * pipe, then starts run(), which polls the listener, the pipe and both ends of every link. cut(),
 * closeAfter() and restore() change flags under mu_; cut() and the destructor also write a byte to
 * the pipe so a blocked poll() returns and run() rereads them. acceptOne() pairs each accepted
 * client with a new connection to the target, and forward() copies bytes one way. links_ belongs
 * to the relay thread alone.
 */
#include "system/tcp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/ports.hpp"

namespace systest {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Loops because send() may take fewer bytes than asked. MSG_NOSIGNAL makes a send to a closed peer
// return an error instead of raising SIGPIPE. Any error or zero-byte send returns false, which
// ends the link.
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
  const lb::Result<testsupport::Listener> listener = testsupport::listenOnLoopback(0, 16);
  if (!listener) throw std::runtime_error("tcp relay: cannot listen: " + listener.error().text());
  listener_ = listener->fd;
  port_ = listener->port;
  // The pipe must exist before the thread starts, since run() polls wake_[0] on its first pass.
  if (::pipe(wake_) != 0) throw std::runtime_error("tcp relay: cannot make its wake-up pipe");
  thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
  {
    // stopping_ is set under the lock before the byte is written, so the woken run() sees it and
    // leaves. The descriptors are closed only after join(), so the thread never polls a closed fd.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  (void)::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// The wake-up makes run() close the existing links at once. While cut_ holds, acceptOne() then
// closes each new client straight away.
void TcpRelay::cut() {
  {
    std::lock_guard lock(mu_);
    cut_ = true;
  }
  (void)::write(wake_[1], "x", 1);
}

// No wake-up is sent because only links accepted later read lifetime_.
void TcpRelay::closeAfter(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(mu_);
  lifetime_ = lifetime;
}

// Links that already have a deadline keep it. Only connections accepted afterwards are relayed
// without one.
void TcpRelay::restore() {
  std::lock_guard lock(mu_);
  cut_ = false;
  lifetime_.reset();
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

    // Slots 0 and 1 are the listener and the pipe. Link i owns slot 2+2i for its client and 3+2i
    // for its server, and the loop below relies on this order.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    std::optional<std::chrono::steady_clock::time_point> nextClose;
    for (const Link& link : links_) {
      fds.push_back({link.client, POLLIN, 0});
      fds.push_back({link.server, POLLIN, 0});
      if (link.closeAt && (!nextClose || *link.closeAt < *nextClose)) nextClose = link.closeAt;
    }
    // Example: a deadline 2.3 ms away rounds up to 3 ms, so poll() does not wake just before it. A
    // deadline already past gives 0. -1 waits with no limit.
    int timeout = -1;
    if (nextClose) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nextClose - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    // On failure, for example when a signal interrupts poll(), the pass starts over and rebuilds
    // the poll set.
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds[1].revents != 0) {
      char drain[64];
      (void)::read(wake_[0], drain, sizeof drain);
    }
    if (fds[0].revents != 0) acceptOne();
    // Links are visited back to front so that closing one keeps the indices of the rest.
    const auto now = std::chrono::steady_clock::now();
    // The count comes from fds rather than links_, so a link that acceptOne() just appended is
    // skipped until the next pass gives it slots. Example: a size of 6 visits i = 1, then 0.
    for (size_t i = (fds.size() - 2) / 2; i-- > 0;) {
      // This is a copy because erase() below shifts the vector.
      const Link link = links_[i];
      // Any event, including a hang-up, leads to a recv(). A return of 0 or an error makes
      // forward() false, and both ends are closed.
      const bool clientOk = fds[2 + 2 * i].revents == 0 || forward(link.client, link.server);
      const bool serverOk = fds[3 + 2 * i].revents == 0 || forward(link.server, link.client);
      const bool expired = link.closeAt && *link.closeAt <= now;
      if (clientOk && serverOk && !expired) continue;
      ::close(link.client);
      ::close(link.server);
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
  std::optional<std::chrono::milliseconds> lifetime;
  {
    std::lock_guard lock(mu_);
    cut = cut_;
    lifetime = lifetime_;
  }
  // While the relay is cut, no target socket is opened. The branch below then closes the client,
  // which still counts in accepted_.
  const int server = cut ? -1 : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(targetPort_);
  // connect() blocks the relay thread until the target answers. If it refuses, the client is
  // dropped.
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  std::optional<std::chrono::steady_clock::time_point> closeAt;
  // The deadline counts from acceptance: a 500 ms lifetime gives closeAt = now + 500 ms.
  if (lifetime) closeAt = std::chrono::steady_clock::now() + *lifetime;
  links_.push_back(Link{client, server, closeAt});
}

bool TcpRelay::forward(int fd, int peer) {
  // One recv() per poll event moves at most 64 KiB, so a larger burst crosses over several passes.
  char buf[64 * 1024];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 && writeAll(peer, buf, static_cast<size_t>(n));
}

void TcpRelay::closeLinks() {
  for (const Link& link : links_) {
    ::close(link.client);
    ::close(link.server);
  }
  links_.clear();
}

}  // namespace systest
