// dataplane-emulator: HAProxy's Data Plane API, emulated for the local stack
// and end-to-end tests, optionally driving a real HAProxy. Runs until SIGINT
// or SIGTERM.

#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX sigset_t and pthread_sigmask

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dataplane-emulator/emulator.hpp"
#include "dataplane-emulator/haproxy.hpp"

namespace {

// Printed for --help or -h, with nothing else, and the program then exits with status 0.
constexpr std::string_view kUsage = R"(Usage: dataplane-emulator [options]

Serves an emulation of HAProxy's Data Plane API (v3 paths): the configuration
version, transactions, and the servers of existing backends. Backends come
from --seed and --backend; their server lists change only through the API.
Logs one line per request to standard error. Stops on SIGINT or SIGTERM.

Options:
  --listen HOST:PORT  address to listen on (default 127.0.0.1:5555; port 0
                      picks a free port, printed at start)
  --seed FILE         start from FILE, JSON of the form
                      {"backends": {"NAME": [SERVER, ...], ...}}, each SERVER a
                      Data Plane server object such as
                      {"name": "s1", "address": "127.0.0.1", "port": 8080}
  --backend NAME      start with an empty backend NAME (repeatable)
  --user USER         require HTTP basic authentication as USER
                      (default: $DATAPLANE_EMULATOR_USER; empty: none)
  --password PASS     the password of USER (default: $DATAPLANE_EMULATOR_PASSWORD)
  --delay REGEX=MS    answer every request whose path matches REGEX (the
                      whole path, ECMAScript) MS milliseconds late, to stand
                      in for a slow API (repeatable)
  --help              show this help

Driving a real HAProxy (the three options go together):
  --haproxy-template FILE       HAProxy's configuration without servers: its
                                global, defaults and frontend sections and one
                                backend section per backend; these backends are
                                the emulator's, with the servers of --seed
  --haproxy-config FILE         the file HAProxy runs from (haproxy -f FILE),
                                written from the template with the committed
                                servers at start and at every commit
  --haproxy-master-socket PATH  HAProxy's master CLI socket (haproxy -W -S PATH),
                                through which HAProxy is reloaded after writing
  A commit whose configuration HAProxy refuses fails with status 400 and
  changes nothing; the previous file is put back.

Examples:
  dataplane-emulator --listen 127.0.0.1:5555 --backend web--app--8080 --user admin --password secret
  haproxy -W -S /run/lb/master.sock -f /run/lb/haproxy.cfg -db &
  dataplane-emulator --haproxy-template lb.cfg --haproxy-config /run/lb/haproxy.cfg \
    --haproxy-master-socket /run/lb/master.sock
)";

// Collects the command line before anything starts. An empty string means the option was not
// given, and host and port hold the defaults of --listen.
struct Settings {
  std::string host = "127.0.0.1";
  int port = 5555;
  std::string seed;
  std::vector<std::string> backends;
  std::string user;
  std::string password;
  std::string haproxyTemplate;
  std::string haproxyConfig;
  std::string haproxyMasterSocket;
  std::vector<dpemu::Fault> delays;
};

// An unset variable reads as empty, which for the user means no authentication is required.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Status 2 marks a usage error, as opposed to 1 for a failure while starting.
int usageError(const std::string& message) {
  std::cerr << "dataplane-emulator: " << message << "\n"
            << "Run dataplane-emulator --help for usage.\n";
  return 2;
}

bool parseListen(const std::string& value, Settings& s) {
  size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  try {
    size_t used = 0;
    int port = std::stoi(value.substr(colon + 1), &used);
    if (used != value.size() - colon - 1 || port < 0 || port > 65535) return false;
    s.port = port;
  } catch (const std::exception&) {
    return false;
  }
  s.host = value.substr(0, colon);
  return true;
}

// "REGEX=MS": every request whose path matches REGEX, answered MS late.
bool parseDelay(const std::string& value, Settings& s) {
  // rfind lets REGEX itself contain "=". For example, "/a=b/.*=250" delays paths matching
  // "/a=b/.*" by 250 ms.
  const size_t eq = value.rfind('=');
  if (eq == std::string::npos || eq == 0) return false;
  try {
    size_t used = 0;
    const long ms = std::stol(value.substr(eq + 1), &used);
    if (used != value.size() - eq - 1 || ms < 0) return false;
    // times 0 applies the fault to every matching request from the first on, and status 0 keeps
    // the API's own answer. With the empty method matching any method, only the delay is left.
    s.delays.push_back(dpemu::Fault{
        .pathRegex = value.substr(0, eq), .times = 0, .status = 0, .delay = std::chrono::milliseconds(ms)});
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Returns false only when the file cannot be opened, and leaves out unchanged in that case.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  // The environment is read before the arguments, so --user and --password given on the command
  // line override it.
  s.user = env("DATAPLANE_EMULATOR_USER");
  s.password = env("DATAPLANE_EMULATOR_PASSWORD");
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Help is checked before a value is looked for, so --help needs none.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    std::string value;
    size_t eq = arg.find('=');
    if (arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usageError("missing value for " + arg);
    }
    if (arg == "--listen") {
      if (!parseListen(value, s)) return usageError("--listen wants HOST:PORT, not " + value);
    } else if (arg == "--seed") {
      s.seed = value;
    } else if (arg == "--backend") {
      s.backends.push_back(value);
    } else if (arg == "--user") {
      s.user = value;
    } else if (arg == "--password") {
      s.password = value;
    } else if (arg == "--delay") {
      if (!parseDelay(value, s)) return usageError("--delay wants REGEX=MILLISECONDS, not " + value);
    } else if (arg == "--haproxy-template") {
      s.haproxyTemplate = value;
    } else if (arg == "--haproxy-config") {
      s.haproxyConfig = value;
    } else if (arg == "--haproxy-master-socket") {
      s.haproxyMasterSocket = value;
    } else {
      return usageError("unknown option " + arg);
    }
  }

  dpemu::Options opts;
  if (!s.seed.empty()) {
    std::string text;
    if (!readFile(s.seed, text)) return usageError("cannot read " + s.seed);
    auto backends = dpemu::parseSeed(text);
    if (!backends) return usageError(s.seed + ": " + backends.error().text());
    opts.backends = std::move(*backends);
  }
  // try_emplace leaves an already seeded backend untouched, so "--backend NAME" never empties one
  // that --seed filled.
  for (const std::string& name : s.backends) opts.backends.try_emplace(name);

  // Giving any one of the three HAProxy options means all three are required.
  const bool drivesHaproxy = !s.haproxyTemplate.empty() || !s.haproxyConfig.empty() || !s.haproxyMasterSocket.empty();
  std::unique_ptr<dpemu::HaproxySync> haproxy;
  if (drivesHaproxy) {
    if (s.haproxyTemplate.empty() || s.haproxyConfig.empty() || s.haproxyMasterSocket.empty()) {
      return usageError("--haproxy-template, --haproxy-config and --haproxy-master-socket go together");
    }
    std::string text;
    if (!readFile(s.haproxyTemplate, text)) return usageError("cannot read " + s.haproxyTemplate);
    auto tmpl = dpemu::HaproxyTemplate::parse(text);
    if (!tmpl) return usageError(s.haproxyTemplate + ": " + tmpl.error().text());
    // Every backend of the template becomes an emulator backend, empty unless seeded. A seeded
    // backend that the template lacks makes the first apply fail, because render refuses it.
    for (const std::string& name : tmpl->backends()) opts.backends.try_emplace(name);
    haproxy = std::make_unique<dpemu::HaproxySync>(std::move(*tmpl),
                                                   dpemu::HaproxyOptions{s.haproxyConfig, s.haproxyMasterSocket});
    // HAProxy starts out with the emulator's starting servers, and a broken
    // set-up shows at once rather than at the first commit.
    if (auto applied = haproxy->apply(dpemu::Configuration{opts.version, opts.backends}); !applied) {
      std::cerr << "dataplane-emulator: haproxy: " << applied.error().text() << "\n";
      return 1;
    }
    // The lambda refers to haproxy, which is declared before the emulator and so is destroyed
    // after it. Each commit's outcome is logged, and the result is returned unchanged so that a
    // refusal reaches the emulator.
    opts.applyCommit = [&haproxy](const dpemu::Configuration& c) {
      auto applied = haproxy->apply(c);
      std::cerr << "dataplane-emulator: haproxy: "
                << (applied ? "reloaded for version " + std::to_string(c.version) : applied.error().text()) + "\n";
      return applied;
    };
  }
  opts.user = s.user;
  opts.password = s.password;
  // The line is built whole and written in one insertion, with "?" only when a query was sent, for
  // example "GET /v3/services/haproxy/configuration/version 200".
  opts.onRequest = [](const dpemu::Request& r, int status) {
    std::ostringstream line;
    line << "dataplane-emulator: " << r.method << ' ' << r.path << (r.query.empty() ? "" : "?") << r.query << ' '
         << status << '\n';
    std::cerr << line.str();
  };

  // The signals are taken by sigwait below, not by whichever thread they hit.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // The mask is set before the emulator creates its serving thread, because a new thread inherits
  // the mask of the thread that creates it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  dpemu::Emulator emulator(std::move(opts));
  // Delays are armed before start, so even the first request sees them. A REGEX that fails to
  // compile is a usage error.
  for (dpemu::Fault& delay : s.delays) {
    if (auto armed = emulator.inject(std::move(delay)); !armed) return usageError("--delay: " + armed.error().text());
  }
  // With port 0, the free port that was picked is the one returned here and printed below.
  auto port = emulator.start(s.host, s.port);
  if (!port) {
    std::cerr << "dataplane-emulator: " << port.error().text() << "\n";
    return 1;
  }
  std::cerr << "dataplane-emulator: listening on http://" << s.host << ":" << *port << "\n";
  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives. stop then ends serving before main returns 0.
  sigwait(&stopSignals, &sig);
  emulator.stop();
  return 0;
}
