/*
 * Hands out loopback TCP ports in two ways. freePorts binds sockets to port 0, reads the ports the
 * kernel chose, then closes them for servers started elsewhere. listenOnLoopback returns a socket
 * that is already listening, so its port stays held. freePorts aborts on any failure, while
 * listenOnLoopback returns the cause as an error after closing its socket.
 */
#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testsupport {
namespace {

[[noreturn]] void abortWith(const char* call) {
  std::fprintf(stderr, "freePorts: %s: %s\n", call, std::strerror(errno));
  std::abort();
}

}  // namespace

std::vector<int> freePorts(std::size_t count) {
  std::vector<int> fds;
  std::vector<int> ports;
  for (size_t i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) abortWith("socket");
    fds.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abortWith("bind 127.0.0.1:0");
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) abortWith("getsockname");
    ports.push_back(ntohs(addr.sin_port));
  }
  // Sockets are closed only after every port is read, because a port freed earlier could be handed
  // out again to a later bind in the same call.
  for (const int fd : fds) {
    if (::close(fd) != 0) abortWith("close");
  }
  return ports;
}

lb::Result<Listener> listenOnLoopback(int port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return lb::fail(std::string("socket: ") + std::strerror(errno));
  // errno is read before close, which may overwrite it.
  const auto failed = [fd](const std::string& call) {
    const std::string cause = std::strerror(errno);
    ::close(fd);
    return lb::fail(call + ": " + cause);
  };
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failed("setsockopt SO_REUSEADDR");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return failed("bind 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(fd, backlog) != 0) return failed("listen");
  socklen_t len = sizeof addr;
  // With port 0, the chosen port is known only after bind, so getsockname reads it back into addr.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed("getsockname");
  return Listener{fd, ntohs(addr.sin_port)};
}

}  // namespace testsupport
