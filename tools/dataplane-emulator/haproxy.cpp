/*
 * Renders HAProxy's configuration file from a template plus the committed servers, then reloads a
 * running HAProxy through its master CLI so that it loads the new file. HaproxyTemplate::parse
 * splits the template into lines and records, for each backend section, the line after which its
 * server lines go; render then fills those sections from a Backends map. HaproxySync::apply chains
 * three steps: render, a whole-file replace, and reloadHaproxy. When the reload fails, it puts the
 * previous file back. reloadHaproxy reads the master's reload counters from "show proc" before and
 * after sending "reload", each through a one-shot masterCommand exchange, and retries within one
 * shared deadline.
 */
#include "haproxy.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "util/quote.hpp"

namespace dpemu {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The keywords that open a section of HAProxy 2.6's configuration.
constexpr std::array<std::string_view, 14> kSectionKeywords{
    "global",   "defaults", "frontend", "backend",     "listen", "peers", "resolvers",
    "userlist", "mailers",  "program",  "http-errors", "ring",   "cache", "fcgi-app"};

// Splits at spaces, tabs and carriage returns, and drops everything from a word that starts with
// "#". For example, "  server s1 #x" gives {"server", "s1"}, while "a#b" stays one word. A blank
// or comment-only line gives an empty vector, which parse skips.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = line.find_first_not_of(" \t\r", i);
    if (i == std::string_view::npos || line[i] == '#') return out;
    size_t end = line.find_first_of(" \t\r", i);
    out.push_back(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    if (end == std::string_view::npos) return out;
    i = end;
  }
}

bool isSectionKeyword(std::string_view w) { return std::ranges::find(kSectionKeywords, w) != kSectionKeywords.end(); }

// Whether s stands in the file as one word, read back as it is: HAProxy
// splits at blanks and gives quotes, backslashes and "#" meanings of their own.
bool isPlainWord(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return c > ' ' && c < 0x7f && c != '"' && c != '\'' && c != '\\' && c != '#';
  });
}

std::string errnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Closes the descriptor it holds at scope exit. Setting fd to -1 hands the descriptor over, so
// that it is not closed a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces path whole, so that HAProxy never reads a half-written file.
lb::Result<void> replaceFile(const std::string& path, std::string_view text) {
  // The temporary file sits beside path, so the rename stays within one file system and swaps the
  // file in one step. mkstemp replaces the X's with a unique suffix.
  std::string tmp = path + ".XXXXXX";
  Fd f{mkstemp(tmp.data())};
  if (f.fd < 0) return lb::fail(errnoText("create temporary file for " + path));
  // The error text is built before unlink so that errno still describes the failed step. Every
  // failure after mkstemp removes the temporary file.
  auto failed = [&](std::string_view what) {
    lb::Error e(errnoText(std::string(what) + " " + tmp));
    ::unlink(tmp.c_str());
    return lb::fail(std::move(e));
  };
  if (::fchmod(f.fd, 0644) != 0) return failed("chmod");
  // write may take only part of the text or be interrupted by a signal. The loop resumes from done
  // until every byte is out.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write");
    done += static_cast<size_t>(n);
  }
  // The descriptor is taken from Fd first, so a failed close is reported here and is not tried
  // again by the destructor.
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return failed("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename");
  return {};
}

struct MasterState {
  int64_t reloads = 0;  // loads of the configuration since HAProxy started
  int64_t failed = 0;   // refused loads since the last one that succeeded
};

std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads the master's line of "show proc":
//   <pid> master <reloads> [failed: <n>] <uptime> <version>
lb::Result<MasterState> masterState(const std::string& socket, milliseconds timeout) {
  auto answer = masterCommand(socket, "show proc", timeout);
  if (!answer) return lb::fail(answer.error());
  std::istringstream lines(*answer);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string_view> w = words(line);
    // For a master line such as "1 master 3 [failed: 0] ...", w[2] is "3" and w[4] is "0]", and
    // the bracket is cut off before conversion. Worker and header lines fail these checks and are
    // skipped.
    if (w.size() < 5 || w[1] != "master" || w[3] != "[failed:" || !w[4].ends_with(']')) continue;
    std::optional<int64_t> reloads = number(w[2]);
    std::optional<int64_t> failed = number(w[4].substr(0, w[4].size() - 1));
    if (reloads && failed) return MasterState{*reloads, *failed};
  }
  return lb::fail("master socket " + socket + ": unexpected answer to \"show proc\": " + lb::quote(*answer));
}

// Asks until the master answers or the deadline passes: while it executes
// itself anew for a reload, its own or anyone else's, it refuses connections.
lb::Result<MasterState> awaitMasterState(const std::string& socket, Clock::time_point deadline) {
  while (true) {
    // Each try gets only the time left. masterCommand raises a zero or negative remainder to 1 ms,
    // so a try made at the deadline still ends quickly.
    auto state = masterState(socket, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    if (state || Clock::now() >= deadline) return state;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// HAProxy 3.1 and later refuse a reload while the previous load, the first
// one at start-up included, has not finished ("Success=0" and "Another reload
// is still in progress."): that one is asked again until the deadline.
lb::Result<void> sendReload(const std::string& socket, Clock::time_point deadline) {
  while (true) {
    // An answer without that text counts as sent. Whether the load worked is judged afterwards
    // from "show proc", not from this answer.
    auto answer = masterCommand(socket, "reload", std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    if (!answer) return lb::fail(answer.error());
    if (answer->find("Another reload is still in progress") == std::string::npos) return {};
    if (Clock::now() >= deadline) {
      return lb::fail("master socket " + socket + ": another reload still in progress after the time-out");
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

}  // namespace

lb::Result<HaproxyTemplate> HaproxyTemplate::parse(std::string_view text) {
  HaproxyTemplate t;
  // Lines are stored without their line break: "a\nb\n" gives "a" and "b", with no empty last
  // line. render adds a line break after each line.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    t.lines_.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  bool inBackend = false;
  for (size_t i = 0; i < t.lines_.size(); ++i) {
    std::vector<std::string_view> w = words(t.lines_[i]);
    if (w.empty()) continue;
    const std::string where = "line " + std::to_string(i + 1) + ": ";
    // Any section keyword ends a backend section, but only "backend" opens a new Section. Its last
    // starts at the header line, so a backend with no directives gets its servers right after
    // "backend NAME".
    if (isSectionKeyword(w[0])) {
      inBackend = w[0] == "backend";
      if (!inBackend) continue;
      if (w.size() < 2) return lb::fail(where + "backend without a name");
      if (std::ranges::find(t.sections_, w[1], &Section::backend) != t.sections_.end()) {
        return lb::fail(where + "backend " + std::string(w[1]) + " defined twice");
      }
      t.sections_.push_back(Section{std::string(w[1]), i});
    } else if (inBackend) {
      if (w[0] == "server") {
        return lb::fail(where + "backend " + t.sections_.back().backend +
                        ": the emulator writes the servers; the template must hold none");
      }
      // Each content line moves last forward. Blank and comment-only lines were skipped above, so
      // the servers follow the last directive, not trailing comments.
      t.sections_.back().last = i;
    }
  }
  return t;
}

std::vector<std::string> HaproxyTemplate::backends() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const Section& s : sections_) names.push_back(s.backend);
  return names;
}

lb::Result<std::string> HaproxyTemplate::render(const Backends& backends) const {
  std::vector<std::vector<std::string>> serverLines(sections_.size());
  for (const auto& [name, servers] : backends) {
    auto section = std::ranges::find(sections_, name, &Section::backend);
    // A committed backend that the template lacks fails the whole render before any text is built.
    // A template backend missing from backends just gets no servers.
    if (section == sections_.end()) return lb::fail("backend " + name + " is not in HAProxy's configuration");
    for (const Server& s : servers) {
      auto line = serverLine(s);
      if (!line) return lb::fail(lb::Error::wrap("backend " + name, line.error()));
      serverLines[section - sections_.begin()].push_back(std::move(*line));
    }
  }
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i];
    out += '\n';
    for (size_t k = 0; k < sections_.size(); ++k) {
      if (sections_[k].last != i) continue;
      for (const std::string& line : serverLines[k]) out += line + '\n';
    }
  }
  return out;
}

lb::Result<std::string> serverLine(const Server& s) {
  if (!isPlainWord(s.name))
    return lb::fail("server name " + lb::quote(s.name) + " cannot stand in HAProxy's configuration");
  if (!isPlainWord(s.address)) {
    return lb::fail("server " + s.name + ": address " + lb::quote(s.address) +
                    " cannot stand in HAProxy's configuration");
  }
  // HAProxy takes the last colon for the port's; brackets keep an IPv6 address whole.
  std::string line = "    server " + s.name + " ";
  // For name s1, address "::1", port 8080 and check set, the result is "    server s1 [::1]:8080
  // check". An address without a colon stays bare, and unset options are left out.
  line += s.address.find(':') == std::string::npos ? s.address : "[" + s.address + "]";
  if (s.port) line += ":" + std::to_string(*s.port);
  if (s.backup) line += " backup";
  if (s.sendProxy) line += " send-proxy";
  if (s.check) line += " check";
  if (s.inter) line += " inter " + std::to_string(*s.inter);
  if (s.rise) line += " rise " + std::to_string(*s.rise);
  if (s.fall) line += " fall " + std::to_string(*s.fall);
  return line;
}

lb::Result<std::string> masterCommand(const std::string& socket, std::string_view command, milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) return lb::fail("master socket " + socket + ": path too long");
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return lb::fail(errnoText("master socket " + socket + ": socket"));
  // A zero time-out on a socket means none at all.
  timeout = std::max(timeout, milliseconds(1));
  // 1500 ms becomes 1 s and 500000 µs. The time-out bounds each send and receive call, not the
  // exchange as a whole.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return lb::fail(errnoText("master socket " + socket + ": connect"));
  }
  const std::string line = std::string(command) + "\n";
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a partial send counts as a failure.
  // The master starts answering only after shutdown ends the sending side.
  if (::send(s.fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()) ||
      ::shutdown(s.fd, SHUT_WR) != 0) {
    return lb::fail(errnoText("master socket " + socket + ": send"));
  }
  std::string answer;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n == 0) return answer;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lb::fail(errnoText("master socket " + socket + ": receive"));
    answer.append(buf, static_cast<size_t>(n));
  }
}

lb::Result<void> reloadHaproxy(const std::string& socket, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto before = awaitMasterState(socket, deadline);
  if (!before) return lb::fail(before.error());
  if (auto sent = sendReload(socket, deadline); !sent) return lb::fail(sent.error());
  // Until the master has loaded the file it counts the old reloads.
  while (true) {
    auto now = awaitMasterState(socket, deadline);
    if (!now) return lb::fail(now.error());
    // A rise in reloads means the master has finished a load. failed counts refused loads since
    // the last success, so 0 means this load worked.
    if (now->reloads > before->reloads) {
      if (now->failed == 0) return {};
      return lb::fail("HAProxy refused the configuration and goes on with the previous one (its log tells why)");
    }
    if (Clock::now() >= deadline) {
      return lb::fail("master socket " + socket + ": no reload seen within " + std::to_string(timeout.count()) + " ms");
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

HaproxySync::HaproxySync(HaproxyTemplate tmpl, HaproxyOptions options)
    : tmpl_(std::move(tmpl)), options_(std::move(options)) {}

lb::Result<void> HaproxySync::apply(const Configuration& config) {
  auto text = tmpl_.render(config.backends);
  if (!text) return lb::fail(text.error());
  // The current file is read before it is overwritten, so that a refused configuration can be
  // undone.
  const std::optional<std::string> previous = readFile(options_.configPath);
  if (auto written = replaceFile(options_.configPath, *text); !written) return written;
  auto reloaded = reloadHaproxy(options_.masterSocket, options_.timeout);
  if (reloaded || !previous) return reloaded;
  // Restoring only rewrites the file; HAProxy is not reloaded again, since its workers still run
  // the previous configuration. The reload's error is returned either way.
  if (auto restored = replaceFile(options_.configPath, *previous); !restored) {
    return lb::fail(reloaded.error().text() + "; putting back the previous file: " + restored.error().text());
  }
  return reloaded;
}

}  // namespace dpemu
