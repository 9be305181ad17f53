/*
 * Fixtures for running a real HAProxy and seeing which servers it reaches. Each Responder owns one
 * listening socket and one thread that writes its name to every connection it accepts, and stop()
 * and resume() close and reopen that same port. ask() makes one connection from a chosen source,
 * and reached() and reachedEventually() repeat it into a set of answers. Haproxy::start() writes
 * the configuration, launches HAProxy in master-worker mode and polls its master socket until a
 * worker is listed.
 */
#include "e2e/support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>

#include "dataplane-emulator/haproxy.hpp"
#include "support/ports.hpp"

namespace e2e {

using namespace std::chrono_literals;

std::unique_ptr<Responder> Responder::start(std::string name) {
  // Port 0 lets listen() take a free port, which it then keeps so that resume() reopens the same
  // one.
  std::unique_ptr<Responder> r(new Responder(std::move(name), 0));
  if (!r->listen()) return nullptr;
  return r;
}

Responder::~Responder() { stop(); }

bool Responder::listen() {
  const lb::Result<testsupport::Listener> listener = testsupport::listenOnLoopback(port_);
  if (!listener) return false;
  const int fd = listener->fd;
  port_ = listener->port;
  fd_ = fd;
  // The thread captures the descriptor and the reply by value, so it never reads the object's
  // members.
  thread_ = std::thread([fd, reply = name_ + "\n"] {
    while (true) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      // EINTR and ECONNABORTED only lose one attempt, so the loop keeps accepting.
      if (c < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
      if (c < 0) return;  // stop() shut the socket down
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  return true;
}

void Responder::stop() {
  // A negative descriptor means not listening, so a second stop(), or the destructor after stop(),
  // does nothing.
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown wakes the blocked accept4 so that join returns, and the descriptor is closed only
  // once the thread has ended.
  thread_.join();
  ::close(fd_);
  fd_ = -1;
}

bool Responder::resume() { return fd_ >= 0 || listen(); }

std::string ask(int port, const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Binding to the source address makes the connection come from it, so HAProxy sees that source;
  // the port is left 0 for the kernel to choose.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  // When bind or connect fails, the answer stays "", which callers read as unanswered.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    char buf[256];
    // Reads until the peer closes, an error occurs or the five-second receive timeout runs out.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (answer.ends_with('\n')) answer.pop_back();
  return answer;
}

std::set<std::string> reached(int port, int asks, const std::string& source) {
  std::set<std::string> names;
  for (int i = 0; i < asks; ++i) names.insert(ask(port, source));
  return names;
}

std::set<std::string> reachedEventually(int port, const std::set<std::string>& expected, const std::string& source) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Round robin reaches every server of a backend within twice as many connections.
  const int asks = 2 * static_cast<int>(expected.size()) + 4;
  std::set<std::string> got = reached(port, asks, source);
  // Each round is a fresh batch, and after the deadline the last batch is returned even when it
  // differs from expected.
  while (got != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    got = reached(port, asks, source);
  }
  return got;
}

std::string haproxyTemplate(const std::vector<Frontend>& frontends) {
  std::string out =
      "global\n"
      "    maxconn 1000\n"
      "\n"
      "defaults\n"
      "    mode tcp\n"
      "    timeout connect 2s\n"
      "    timeout client 10s\n"
      "    timeout server 10s\n";
  for (const Frontend& f : frontends) {
    out += "\nfrontend fe-" + std::to_string(f.port) + "\n    bind 127.0.0.1:" + std::to_string(f.port) + "\n";
    if (f.blocklist) out += "    tcp-request connection reject if { src -f /etc/haproxy/www-blocklist }\n";
    out += "    default_backend " + f.backend + "\n";
  }
  // The backends follow all of the frontends and have no server lines.
  for (const Frontend& f : frontends) out += "\nbackend " + f.backend + "\n    balance roundrobin\n";
  return out;
}

std::unique_ptr<Haproxy> Haproxy::start(const std::string& dir, const std::string& config,
                                        std::vector<std::string> wrapper, std::vector<std::string> env) {
  writeFile(dir + "/haproxy.cfg", config);
  std::vector<std::string> argv = std::move(wrapper);
  // -W selects master-worker mode, -S opens the master socket and -db keeps HAProxy in the
  // foreground.
  argv.insert(argv.end(), {"/usr/sbin/haproxy", "-W", "-S", dir + "/master.sock", "-f", dir + "/haproxy.cfg", "-db"});
  std::unique_ptr<Haproxy> h(new Haproxy(dir, std::make_unique<testsupport::Process>(argv, std::move(env))));
  // Matches a line of the "show proc" output that begins with a PID and names a worker.
  const std::regex worker(R"(\n\d+\s+worker\s)");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The loop also stops when the process has exited, so a failed start is reported without waiting
  // out the ten seconds.
  while (std::chrono::steady_clock::now() < deadline && h->running()) {
    auto procs = dpemu::masterCommand(h->masterSocket(), "show proc", 1s);
    if (procs && std::regex_search(*procs, worker)) return h;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "HAProxy did not start:\n" << h->log();
  return nullptr;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace e2e
