#include "flags.hpp"

#include <span>
#include <string_view>

#include "deployment.hpp"
#include "util/quote.hpp"
#include "util/redact.hpp"

namespace flags {

namespace {

struct Option {
  std::string_view name;
  std::string_view envVar;
  std::string_view help;  // a `backquoted` part names the value in the help output
  std::string Settings::*field;
  std::string_view builtIn = {};  // the default when the variable is unset or empty
  bool secret = false;            // never shows its default in the help output
  bool url = false;               // shows its default with any password hidden
};

// In alphabetical order, the order of the help output.
constexpr Option options[] = {
    {"dataplane-password",
     "DATAPLANE_PASSWORD",
     "password corresponding to dataplane-user",
     &Settings::dataplanePassword,
     {},
     true},
    {"dataplane-url", "DATAPLANE_URL", "`URL` of dataplane API", &Settings::dataplaneURL,
     deployment::defaultDataplaneURL, false, true},
    {"dataplane-user", "DATAPLANE_USER", "user name for authenticating with dataplane", &Settings::dataplaneUser},
    {"etcd-endpoints", "ETCD_ENDPOINTS", "`comma-separated list` of etcdv3 API endpoint URLs",
     &Settings::etcdEndpoints},
    {"etcd-password", "ETCD_PASSWORD", "password corresponding to etcd-user", &Settings::etcdPassword, {}, true},
    {"etcd-prefix", "ETCD_PREFIX", "key prefix to look for backend definitions", &Settings::etcdPrefix,
     deployment::defaultPrefix},
    {"etcd-user", "ETCD_USER", "user name for authenticating with etcd", &Settings::etcdUser},
};

// Settings that only the environment gives: no option, no line in the help.
struct EnvOnly {
  std::string_view envVar;
  std::string Settings::*field;
};
// clang-format off
constexpr EnvOnly envOnly[] = {
    {"ETCD_CACERT", &Settings::etcdCACert},
    {"ETCD_CERT", &Settings::etcdCert},
    {"ETCD_KEY", &Settings::etcdKey},
    {"LBSYNCD_METRICS_LISTEN", &Settings::metricsListen},
    {"LBSYNCD_RESUME", &Settings::resume},
};
// clang-format on

const Option* findOption(std::string_view name) {
  for (const Option& o : options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

Settings defaultsFromEnvironment(const Getenv& getenv) {
  Settings s;
  for (const Option& o : options) {
    const char* v = getenv(std::string(o.envVar).c_str());
    s.*o.field = v != nullptr && *v != '\0' ? std::string(v) : std::string(o.builtIn);
  }
  for (const EnvOnly& e : envOnly) {
    const char* v = getenv(std::string(e.envVar).c_str());
    s.*e.field = v != nullptr ? std::string(v) : std::string();
  }
  return s;
}

struct HelpText {
  std::string_view placeholder;
  std::string text;
};

// The first backquoted part of a help text names the option's value; the
// text keeps the words without the backquotes.
HelpText unquoteHelp(std::string_view help) {
  const size_t open = help.find('`');
  const size_t close = open == std::string_view::npos ? open : help.find('`', open + 1);
  if (close == std::string_view::npos) return {"string", std::string(help)};
  const std::string_view name = help.substr(open + 1, close - open - 1);
  return {name, std::string(help.substr(0, open)) + std::string(name) + std::string(help.substr(close + 1))};
}

std::string usage(std::string_view program, const Settings& defaults) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Option& o : options) {
    const HelpText h = unquoteHelp(o.help);
    out += "  -" + std::string(o.name) + " " + std::string(h.placeholder) + "\n    \t" + h.text;
    const std::string& def = defaults.*o.field;
    if (!def.empty() && !o.secret) out += " (default " + lb::quote(o.url ? lb::redactURL(def) : def) + ")";
    out += '\n';
  }
  return out;
}

// A malformed argument as the error shows it: the value of a password option
// hidden, and any URL's password too.
std::string shownArgument(std::string_view arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return lb::redactURL(arg);
  const Option* option = findOption(arg.substr(0, eq).substr(arg.find_first_not_of('-')));
  if (option != nullptr && option->secret) return std::string(arg.substr(0, eq + 1)) + "xxxxx";
  return std::string(arg.substr(0, eq + 1)) + lb::redactURL(arg.substr(eq + 1));
}

ParseOutcome failure(std::string_view line, std::string_view program, const Settings& defaults) {
  return {.settings = std::nullopt, .exitStatus = 2, .output = std::string(line) + "\n" + usage(program, defaults)};
}

}  // namespace

ParseOutcome parseSettings(int argc, const char* const* argv, const Getenv& getenv) {
  const std::string_view program = argc > 0 ? argv[0] : "";
  const Settings defaults = defaultsFromEnvironment(getenv);
  Settings settings = defaults;
  std::span<const char* const> args(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0);
  while (!args.empty()) {
    const std::string_view arg = args.front();
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument too
    if (arg == "--") break;
    args = args.subspan(1);
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + shownArgument(arg), program, defaults);

    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Option* option = findOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help")
        return {.settings = std::nullopt, .exitStatus = 0, .output = usage(program, defaults)};
      return failure("flag provided but not defined: -" + std::string(name), program, defaults);
    }
    // A separate value is taken as it stands, even when it begins with a dash.
    if (!value && !args.empty()) {
      value = args.front();
      args = args.subspan(1);
    }
    if (!value) return failure("flag needs an argument: -" + std::string(name), program, defaults);
    settings.*option->field = std::string(*value);
  }
  return {.settings = settings, .exitStatus = 0, .output = {}};
}

lb::Result<bool> resumeEnabled(const Settings& settings, const std::string& stateDirectory) {
  const std::string& v = settings.resume;
  if (v.empty() || v == "0") return false;
  const std::string named = "LBSYNCD_RESUME " + lb::quote(v) + ": ";
  if (v != "1") return lb::fail(named + "want 1 (on) or 0 (off)");
  if (stateDirectory.empty()) return lb::fail(named + "STATE_DIRECTORY is not set, so no revision can be kept");
  return true;
}

}  // namespace flags
