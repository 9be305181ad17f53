#pragma once
// Drives a real HAProxy from the emulator's committed configuration, as the
// real Data Plane API does: each commit renders HAProxy's configuration file
// anew and reloads HAProxy through its master CLI socket (haproxy -W -S).
//
// Rendering and reloading rather than HAProxy's runtime API (add/del server):
// servers added at run time are lost at the next reload, and HAProxy must be
// reloaded to read the blocklist file again, so only the file keeps the
// servers alive; deleting a server at run time needs maintenance and no open
// connections, and some balance algorithms refuse dynamic servers. Measured
// with HAProxy 2.6 on a busy 2-core machine: after a reload, traffic reached
// the new servers within 64-187 ms; through the runtime API (add, enable,
// disable, del) within 5 ms. A commit may well take the former.
//
// The file is made from a template that holds everything but the servers:
// global, defaults and frontend sections, and one backend section per
// backend. The servers of each committed backend are written at the end of
// its section, one `server` line each.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "dataplane-emulator/emulator.hpp"
#include "util/error.hpp"

namespace dpemu {

class HaproxyTemplate {
 public:
  // Fails on a backend named twice or one that holds `server` lines, which
  // would clash with the servers the emulator writes.
  static lb::Result<HaproxyTemplate> parse(std::string_view text);

  // The backends of the template, in the order they stand.
  std::vector<std::string> backends() const;

  // The template with the servers of `backends` written into their sections.
  // Fails for a backend the template lacks and for a name or address that
  // cannot stand as one word of the file.
  lb::Result<std::string> render(const Backends& backends) const;

 private:
  struct Section {
    std::string backend;
    size_t last = 0;  // the line after which its servers go
  };
  std::vector<std::string> lines_;
  std::vector<Section> sections_;
};

// One `server` line, indented, without its line break.
lb::Result<std::string> serverLine(const Server& s);

// Sends one command to HAProxy's master CLI and gives the whole answer. The
// CLI answers only once the client has shut down its sending side.
lb::Result<std::string> masterCommand(const std::string& socket, std::string_view command,
                                      std::chrono::milliseconds timeout);

// Reloads HAProxy through its master socket and waits until the master has
// loaded the configuration file again; fails when HAProxy refused it, in
// which case the workers of the previous configuration go on serving.
lb::Result<void> reloadHaproxy(const std::string& socket, std::chrono::milliseconds timeout);

struct HaproxyOptions {
  std::string configPath;                    // the file HAProxy runs from (haproxy -f)
  std::string masterSocket;                  // its master CLI socket (haproxy -S)
  std::chrono::milliseconds timeout{10000};  // for one reload
};

// Keeps a running HAProxy's servers in line with the emulator's committed
// configuration; attach it as the emulator's applyCommit:
//   opts.applyCommit = [&sync](const Configuration& c) { return sync.apply(c); };
class HaproxySync {
 public:
  HaproxySync(HaproxyTemplate tmpl, HaproxyOptions options);

  // Writes the file for `config` (through a temporary file and a rename) and
  // reloads HAProxy. When HAProxy refuses the file, the previous file is put
  // back, so that the file holds what HAProxy runs and later reloads (for the
  // blocklist, say) still load.
  lb::Result<void> apply(const Configuration& config);

 private:
  HaproxyTemplate tmpl_;
  HaproxyOptions options_;
};

}  // namespace dpemu
