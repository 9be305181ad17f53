#pragma once
// What the end-to-end tests put around a real HAProxy: servers that answer
// with their own name, clients that ask through HAProxy from a chosen source
// address, HAProxy itself as a child process, and a configuration template.

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace e2e {

// A TCP server on 127.0.0.1 that writes its name and a line break to each
// connection and closes it.
class Responder {
 public:
  // Listens on a free port; nullptr when it cannot.
  static std::unique_ptr<Responder> start(std::string name);
  ~Responder();

  const std::string& name() const { return name_; }
  int port() const { return port_; }
  // Stops listening, so that connections to the port are refused.
  void stop();
  // Listens again on the same port; false when it cannot.
  bool resume();

 private:
  Responder(std::string name, int port) : name_(std::move(name)), port_(port) {}
  bool listen();

  std::string name_;
  int port_;
  int fd_ = -1;
  std::thread thread_;
};

// Connects from `source` (a loopback address) to 127.0.0.1:port and gives
// what the peer sent until it closed, without the line break: a responder's
// name, or "" when the connection was refused, reset or closed unanswered.
std::string ask(int port, const std::string& source = "127.0.0.1");

// Whom `asks` connections through port reach: the answers of ask().
std::set<std::string> reached(int port, int asks, const std::string& source = "127.0.0.1");

// Asks until the connections reach exactly `expected` (with "" standing for
// unanswered ones) or 15 s have passed; gives what they reached last.
// HAProxy takes a moment after a reload to move connections to its new
// worker, and health checks take their intervals to mark a server up or down.
std::set<std::string> reachedEventually(int port, const std::set<std::string>& expected,
                                        const std::string& source = "127.0.0.1");

struct Frontend {
  int port;                // listens on 127.0.0.1:port
  std::string backend;     // sends connections there
  bool blocklist = false;  // rejects sources listed in /etc/haproxy/www-blocklist
};

// A template of HAProxy's configuration in TCP mode: the frontends and one
// round-robin backend, without servers, for each of them.
std::string haproxyTemplate(const std::vector<Frontend>& frontends);

// HAProxy in master-worker mode, running from dir/haproxy.cfg with its master
// socket at dir/master.sock. `wrapper` goes before HAProxy's own arguments
// (for example unshare and a shell that mounts a private /etc/haproxy and
// ends in `exec "$@"`), `env` is the whole environment.
class Haproxy {
 public:
  // Writes `config` to dir/haproxy.cfg, starts HAProxy and waits until its
  // worker runs; nullptr (after a test failure naming the cause) when it does not.
  static std::unique_ptr<Haproxy> start(const std::string& dir, const std::string& config,
                                        std::vector<std::string> wrapper = {}, std::vector<std::string> env = {});

  std::string configPath() const { return dir_ + "/haproxy.cfg"; }
  std::string masterSocket() const { return dir_ + "/master.sock"; }
  std::string log() const { return process_->stderrText() + process_->stdoutText(); }
  bool running() { return process_->running(); }

 private:
  Haproxy(std::string dir, std::unique_ptr<testsupport::Process> process)
      : dir_(std::move(dir)), process_(std::move(process)) {}
  std::string dir_;
  std::unique_ptr<testsupport::Process> process_;
};

void writeFile(const std::string& path, const std::string& text);

}  // namespace e2e
