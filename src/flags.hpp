#pragma once
// The daemon's settings: command-line options whose defaults come from
// environment variables.

#include <functional>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace flags {

struct Settings {
  std::string etcdEndpoints;
  std::string etcdUser;
  std::string etcdPassword;
  std::string etcdPrefix;
  std::string dataplaneURL;
  std::string dataplaneUser;
  std::string dataplanePassword;
  // From the environment only (ETCD_CACERT, ETCD_CERT, ETCD_KEY): PEM files
  // for TLS to etcd. The help and the options stay as they are.
  std::string etcdCACert;
  std::string etcdCert;
  std::string etcdKey;
  // From the environment only (LBSYNCD_METRICS_LISTEN): where to serve
  // Prometheus metrics, "host:port"; empty serves none.
  std::string metricsListen;
  // From the environment only (LBSYNCD_RESUME): whether to resume from the
  // revisions kept in the state directory; see resumeEnabled.
  std::string resume;
};

// What the command line asks for: the settings to run with, or else an exit
// status (0 after a help request, 2 after a command-line error) and the text
// to write to standard error.
struct ParseOutcome {
  std::optional<Settings> settings;
  int exitStatus = 0;
  std::string output;
};

// Looks up an environment variable; nullptr when it is unset (std::getenv).
using Getenv = std::function<const char*(const char*)>;

// Reads the defaults from the environment, then the options after argv[0].
// An option is "-name value" or "-name=value", with one dash or two; parsing
// stops at the first argument that is not an option or after a lone "--",
// and the last of repeated options wins.
ParseOutcome parseSettings(int argc, const char* const* argv, const Getenv& getenv);

// Whether the resume from the state directory is on: "1" turns it on; unset,
// empty or "0" leaves it off. Any other value is refused, and so is "1"
// without a state directory (`stateDirectory` empty) to keep the revisions in:
// the text names the variable, its value and the cause.
lb::Result<bool> resumeEnabled(const Settings& settings, const std::string& stateDirectory);

}  // namespace flags
