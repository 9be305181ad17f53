/*
 * Sends one HTTP/1.1 request to a loopback port over a raw socket and splits the answer into
 * status, headers and body. The other metrics helpers build on this exchange: scrape fetches
 * /metrics, seriesValue finds one sample line in scraped text, and promtoolAccepts runs promtool
 * on a scrape written to a temporary file. The request asks the server to close the connection,
 * and the exchange reads until it does.
 */
#include "support/metrics_scrape.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

std::optional<HttpAnswer> httpExchange(int port, const std::string& method, const std::string& path, bool v6,
                                       std::chrono::milliseconds timeout) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  std::string raw;
  // One deadline covers the whole read, so a server that trickles bytes cannot stretch the wait
  // past the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A timeout or poll failure discards any partial answer, so the caller gets nothing
        // instead of a truncated body. A closed connection (recv returning 0) ends the loop and
        // keeps what was read.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
          raw.clear();
          break;
        }
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  const size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return std::nullopt;
  HttpAnswer a;
  // Offset 9 skips "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  a.status = std::atoi(raw.c_str() + 9);
  const size_t firstLine = raw.find("\r\n");
  // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", headers is "A: b\r\n". It is empty when the blank line
  // follows the status line directly.
  a.headers = raw.substr(firstLine + 2, end + 2 - (firstLine + 2));
  a.body = raw.substr(end + 4);
  return a;
}

std::optional<std::string> scrape(int port) {
  auto a = httpExchange(port, "GET", "/metrics");
  if (!a || a->status != 200) return std::nullopt;
  return a->body;
}

std::optional<double> seriesValue(const std::string& scrape, const std::string& series) {
  const std::string start = series + " ";
  for (size_t at = 0; at < scrape.size();) {
    size_t end = scrape.find('\n', at);
    if (end == std::string::npos) end = scrape.size();
    // The trailing space in start keeps "up" from matching "up_total 1", and labels must match
    // byte for byte. strtod stops at the first character that is not part of a number, so a
    // timestamp after the value is ignored.
    if (scrape.compare(at, start.size(), start) == 0) {
      return std::strtod(scrape.substr(at + start.size(), end - at - start.size()).c_str(), nullptr);
    }
    // After the last line, at passes the end of the text and the loop stops.
    at = end + 1;
  }
  return std::nullopt;
}

::testing::AssertionResult promtoolAccepts(const std::string& scrape) {
  const TempDir dir("promtool");
  const std::string file = dir.path() + "/scrape";
  std::ofstream(file) << scrape;
  const Finished done =
      run({"/bin/sh", "-c", "exec promtool check metrics < \"$1\"", "sh", file}, {"PATH=/usr/local/bin:/usr/bin:/bin"});
  // Any output counts as a complaint, even with status 0.
  if (done.status == 0 && done.out.empty() && done.err.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "promtool check metrics: status " << done.status << "\n"
                                       << done.out << done.err << "\nscrape:\n"
                                       << scrape;
}

}  // namespace testsupport
