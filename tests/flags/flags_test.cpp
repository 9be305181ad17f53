/*
 * Tests for parseSettings and resumeEnabled, which turn an argument list and environment lookups
 * into Settings, a help text or an error. parse feeds parseSettings a fake argv and a map-backed
 * getenv, and settings unwraps a successful outcome. The tests check environment defaults, options
 * overriding them, the exact help text, password masking in help and error lines, error status 2,
 * and which LBSYNCD_RESUME values are accepted.
 */
#include "flags.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deployment.hpp"
#include "util/quote.hpp"

namespace flags {
namespace {

using Env = std::map<std::string, std::string>;

// Prepends the program name as argv[0], so callers list only the real arguments.
ParseOutcome parse(const Env& env, std::vector<const char*> args) {
  args.insert(args.begin(), "lbsyncd");
  // Returns nullptr for a name missing from env, so an unset variable differs from an empty one
  // here. The pointers point into env's strings and stay valid while env lives.
  const Getenv getenv = [&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  return parseSettings(static_cast<int>(args.size()), args.data(), getenv);
}

// On a refused parse, this records a failure showing the parser's output and returns a default
// Settings so the test keeps going.
Settings settings(const Env& env, std::vector<const char*> args) {
  const ParseOutcome out = parse(env, std::move(args));
  EXPECT_TRUE(out.settings) << out.output;
  return out.settings.value_or(Settings{});
}

// Every variable has a distinct value, so a test can tell which source each setting came from.
const Env fullEnv = {
    {"ETCD_ENDPOINTS", "http://e1:2379,http://e2:2379"},
    {"ETCD_USER", "eu"},
    {"ETCD_PASSWORD", "ep"},
    {"ETCD_PREFIX", "/p/"},
    {"DATAPLANE_URL", "http://dp:1/"},
    {"DATAPLANE_USER", "du"},
    {"DATAPLANE_PASSWORD", "dpw"},
    // From the environment only: neither options nor lines of the help.
    {"ETCD_CACERT", "/c/ca.pem"},
    {"ETCD_CERT", "/c/cert.pem"},
    {"ETCD_KEY", "/c/key.pem"},
    {"LBSYNCD_METRICS_LISTEN", "[::1]:9464"},
    {"LBSYNCD_RESUME", "1"},
};

// Compares field by field so a failure names the field. The wanted Settings below are written as
// twelve values in the order of these checks.
void expectSettings(const Settings& got, const Settings& want) {
  EXPECT_EQ(got.etcdEndpoints, want.etcdEndpoints);
  EXPECT_EQ(got.etcdUser, want.etcdUser);
  EXPECT_EQ(got.etcdPassword, want.etcdPassword);
  EXPECT_EQ(got.etcdPrefix, want.etcdPrefix);
  EXPECT_EQ(got.dataplaneURL, want.dataplaneURL);
  EXPECT_EQ(got.dataplaneUser, want.dataplaneUser);
  EXPECT_EQ(got.dataplanePassword, want.dataplanePassword);
  EXPECT_EQ(got.etcdCACert, want.etcdCACert);
  EXPECT_EQ(got.etcdCert, want.etcdCert);
  EXPECT_EQ(got.etcdKey, want.etcdKey);
  EXPECT_EQ(got.metricsListen, want.metricsListen);
  EXPECT_EQ(got.resume, want.resume);
}

// The values that stand in when ETCD_PREFIX or DATAPLANE_URL is unset or empty.
const std::string builtInPrefix(deployment::defaultPrefix);
const std::string builtInURL(deployment::defaultDataplaneURL);

TEST(Settings, DefaultsFromTheEnvironment) {
  // With no environment, only the prefix and dataplane URL get defaults. Every other setting is
  // empty.
  expectSettings(settings({}, {}), {"", "", "", builtInPrefix, builtInURL, "", "", "", "", "", "", ""});
  expectSettings(settings(fullEnv, {}), {"http://e1:2379,http://e2:2379", "eu", "ep", "/p/", "http://dp:1/", "du",
                                         "dpw", "/c/ca.pem", "/c/cert.pem", "/c/key.pem", "[::1]:9464", "1"});
  // Every variable is set but empty, which must behave exactly like unset.
  Env empty = fullEnv;
  for (auto& [name, value] : empty) value.clear();
  expectSettings(settings(empty, {}), {"", "", "", builtInPrefix, builtInURL, "", "", "", "", "", "", ""});
}

TEST(Settings, OptionsOverrideTheEnvironment) {
  struct Case {
    std::vector<const char*> args;
    std::string wantUser;
  };
  // One or two dashes are accepted, and a value may follow after "=" or as the next argument. A
  // separate value may be empty or look like an option, and the last occurrence wins. Parsing
  // stops at the first non-option: "pos", "-", "--" and "" all end it. Anything after that is
  // ignored, so ETCD_USER's "eu" stays.
  const Case cases[] = {
      {{"-etcd-user", "x"}, "x"},
      {{"--etcd-user", "x"}, "x"},
      {{"-etcd-user=x"}, "x"},
      {{"--etcd-user=x"}, "x"},
      {{"-etcd-user="}, ""},
      {{"-etcd-user", ""}, ""},
      {{"-etcd-user=a=b"}, "a=b"},
      {{"-etcd-user", "-x"}, "-x"},  // a separate value may begin with a dash
      {{"-etcd-user", "--"}, "--"},
      {{"-etcd-user=a", "--etcd-user", "b"}, "b"},
      {{"-etcd-user", "a", "pos", "-etcd-user", "b"}, "a"},
      {{"pos", "-etcd-user", "b"}, "eu"},
      {{"-", "-etcd-user", "b"}, "eu"},
      {{"--", "-etcd-user", "b"}, "eu"},
      {{"", "-etcd-user", "b"}, "eu"},
      {{"pos", "-undefined", "---x"}, "eu"},  // nothing after the first argument is read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings(fullEnv, c.args).etcdUser, c.wantUser) << testing::PrintToString(c.args);
  }
  // Values are kept verbatim: endpoints are neither trimmed nor split, and an empty prefix
  // overrides the environment. Settings that have no option keep their environment values.
  expectSettings(settings(fullEnv, {"-etcd-endpoints", " a,,b", "-etcd-password", "P", "-etcd-prefix", "",
                                    "--dataplane-url=u", "-dataplane-user", "U", "-dataplane-password", "Q"}),
                 {" a,,b", "eu", "P", "", "u", "U", "Q", "/c/ca.pem", "/c/cert.pem", "/c/key.pem", "[::1]:9464", "1"});
}

// Builds the help text expected for the given defaults. Options are listed alphabetically, and an
// option shows "(default ...)" only when its default is non-empty. The passwords never show a
// default.
std::string helpFor(const std::string& prefixDefault, const std::string& urlDefault, const std::string& endpoints,
                    const std::string& etcdUser, const std::string& dataplaneUser) {
  // An empty value gives no suffix, so def("") yields "".
  const auto def = [](const std::string& v) { return v.empty() ? "" : " (default " + lb::quote(v) + ")"; };
  return "Usage of lbsyncd:\n"
         "  -dataplane-password string\n"
         "    \tpassword corresponding to dataplane-user\n"
         "  -dataplane-url URL\n"
         "    \tURL of dataplane API" +
         def(urlDefault) +
         "\n"
         "  -dataplane-user string\n"
         "    \tuser name for authenticating with dataplane" +
         def(dataplaneUser) +
         "\n"
         "  -etcd-endpoints comma-separated list\n"
         "    \tcomma-separated list of etcdv3 API endpoint URLs" +
         def(endpoints) +
         "\n"
         "  -etcd-password string\n"
         "    \tpassword corresponding to etcd-user\n"
         "  -etcd-prefix string\n"
         "    \tkey prefix to look for backend definitions" +
         def(prefixDefault) +
         "\n"
         "  -etcd-user string\n"
         "    \tuser name for authenticating with etcd" +
         def(etcdUser) + "\n";
}

// Five spellings ask for help, even after a valid option. Each gives no settings, exit status 0
// and the help with the built-in defaults, because the environment is empty.
TEST(Help, ByteForByte) {
  // Only the built-in values show a default; the prefix is deployment data.
  const std::string builtInHelp =
      "Usage of lbsyncd:\n"
      "  -dataplane-password string\n"
      "    \tpassword corresponding to dataplane-user\n"
      "  -dataplane-url URL\n"
      "    \tURL of dataplane API (default \"http://127.0.0.1:5555/\")\n"
      "  -dataplane-user string\n"
      "    \tuser name for authenticating with dataplane\n"
      "  -etcd-endpoints comma-separated list\n"
      "    \tcomma-separated list of etcdv3 API endpoint URLs\n"
      "  -etcd-password string\n"
      "    \tpassword corresponding to etcd-user\n"
      "  -etcd-prefix string\n"
      "    \tkey prefix to look for backend definitions (default \"" +
      builtInPrefix +
      "\")\n"
      "  -etcd-user string\n"
      "    \tuser name for authenticating with etcd\n";
  for (const char* request : {"-h", "-help", "--h", "--help", "-help=1"}) {
    const ParseOutcome out = parse({}, {"-etcd-user", "u", request});
    EXPECT_FALSE(out.settings) << request;
    EXPECT_EQ(out.exitStatus, 0) << request;
    EXPECT_EQ(out.output, builtInHelp) << request;
  }
  Env env = fullEnv;
  // The user name holds a quote, a backslash, a tab and a non-UTF-8 byte. The default shown must
  // carry them escaped through lb::quote.
  env["ETCD_USER"] = "a\"b\\c\td\xff";
  const ParseOutcome out = parse(env, {"-help"});
  EXPECT_EQ(out.output, helpFor("/p/", "http://dp:1/", "http://e1:2379,http://e2:2379", "a\"b\\c\td\xff", "du"));
  EXPECT_NE(out.output.find(R"((default "a\"b\\c\td\xff"))"), std::string::npos);
}

// The help follows every command-line error, so the URL default it shows
// must not carry a password, however the password is written.
TEST(Help, HidesTheDataplaneURLPassword) {
  // A userinfo password is masked as xxxxx, even when it is empty or contains "/", "?" or "#". The
  // masking runs up to the "@". A user without a password, or a URL without userinfo, is shown
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"http://admin:s3cret@dp:5555/", "http://admin:xxxxx@dp:5555/"},
      {"http://admin:@dp/", "http://admin:xxxxx@dp/"},
      {"http://admin@dp/", "http://admin@dp/"},
      {"http://admin:s3/cr?et#x@dp:5555/api", "http://admin:xxxxx@dp:5555/api"},
      {"http://dp:5555/api", "http://dp:5555/api"},
  };
  for (const auto& [url, shown] : cases) {
    Env env = fullEnv;
    env["DATAPLANE_URL"] = url;
    // An undefined option is an error, and every error prints the help with its defaults.
    const ParseOutcome out = parse(env, {"-nope"});
    EXPECT_NE(out.output.find("(default " + lb::quote(shown) + ")"), std::string::npos) << out.output;
    // Searching for "s3" anywhere catches partial leaks as well as the whole password.
    EXPECT_EQ(out.output.find("s3"), std::string::npos) << out.output;
    // Only the displayed text is masked. The parsed URL keeps the password.
    EXPECT_EQ(settings(env, {}).dataplaneURL, url) << "the setting itself is kept";
  }
}

// Three dashes is bad syntax, and the echoed argument still masks the password options and the
// dataplane URL's password. Values of other options are echoed as given.
TEST(Errors, MalformedOptionsHideTheirSecrets) {
  const std::pair<const char*, std::string> cases[] = {
      {"---dataplane-url=http://u:s3cret@dp/", "bad flag syntax: ---dataplane-url=http://u:xxxxx@dp/"},
      {"---dataplane-password=s3cret", "bad flag syntax: ---dataplane-password=xxxxx"},
      {"---etcd-password=s3cret", "bad flag syntax: ---etcd-password=xxxxx"},
      {"---etcd-user=u", "bad flag syntax: ---etcd-user=u"},
  };
  for (const auto& [arg, line] : cases) {
    const ParseOutcome out = parse({}, {arg});
    EXPECT_EQ(out.exitStatus, 2) << arg;
    // Only the first line is compared. The help follows after it.
    EXPECT_EQ(out.output.substr(0, out.output.find('\n')), line);
  }
}

// Unknown names are reported with one dash and without their value, and names are case-sensitive.
// Environment-only settings such as ETCD_CACERT and LBSYNCD_RESUME have no option.
TEST(Errors, LineThenHelpAndStatusTwo) {
  const std::pair<std::vector<const char*>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-etcd-user", "u", "-Etcd-prefix", "x"}, "flag provided but not defined: -Etcd-prefix"},
      {{"-etcd-user"}, "flag needs an argument: -etcd-user"},
      {{"-etcd-user", "u", "--dataplane-url"}, "flag needs an argument: -dataplane-url"},
      {{"---etcd-user", "u"}, "bad flag syntax: ---etcd-user"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-etcd-cacert", "/c/ca.pem"}, "flag provided but not defined: -etcd-cacert"},
      {{"-resume", "1"}, "flag provided but not defined: -resume"},
  };
  // With fullEnv, the help shows the environment's values as defaults.
  const std::string help = helpFor("/p/", "http://dp:1/", "http://e1:2379,http://e2:2379", "eu", "du");
  for (const auto& [args, line] : cases) {
    const ParseOutcome out = parse(fullEnv, args);
    EXPECT_FALSE(out.settings) << line;
    EXPECT_EQ(out.exitStatus, 2) << line;
    // Each output is exactly the error line, a newline, then the whole help.
    EXPECT_EQ(out.output, line + "\n" + help);
  }
}

// Only "1" turns the resume on, and only with a state directory to keep the
// revisions in; anything but unset, empty or "0" that does not is refused.
TEST(Resume, OnlyOneTurnsItOnAndOnlyWithAStateDirectory) {
  // A value of nullopt means LBSYNCD_RESUME is unset. An on of nullopt means the call must fail
  // with exactly error.
  struct Case {
    std::optional<std::string> value;
    std::string stateDirectory;
    std::optional<bool> on;  // nothing: refused with `error`
    std::string error;
  };
  const std::string noDir = ": STATE_DIRECTORY is not set, so no revision can be kept";
  const std::string notBool = ": want 1 (on) or 0 (off)";
  // The value must be exactly "1" or "0". Leading spaces, a trailing newline, "01" and words are
  // refused. A value that is not 1 or 0 is refused for that reason even without a state directory.
  const Case cases[] = {
      {std::nullopt, "", false, ""},
      {std::nullopt, "/var/lib/lbsyncd", false, ""},
      {"", "/var/lib/lbsyncd", false, ""},
      {"0", "", false, ""},
      {"0", "/var/lib/lbsyncd", false, ""},
      {"1", "/var/lib/lbsyncd", true, ""},
      {"1", "", std::nullopt, R"(LBSYNCD_RESUME "1")" + noDir},
      {"yes", "/var/lib/lbsyncd", std::nullopt, R"(LBSYNCD_RESUME "yes")" + notBool},
      {"true", "/var/lib/lbsyncd", std::nullopt, R"(LBSYNCD_RESUME "true")" + notBool},
      {"01", "/var/lib/lbsyncd", std::nullopt, R"(LBSYNCD_RESUME "01")" + notBool},
      {" 1", "/var/lib/lbsyncd", std::nullopt, R"(LBSYNCD_RESUME " 1")" + notBool},
      {"1\n", "/var/lib/lbsyncd", std::nullopt, R"(LBSYNCD_RESUME "1\n")" + notBool},
      {"2", "", std::nullopt, R"(LBSYNCD_RESUME "2")" + notBool},
  };
  for (const Case& c : cases) {
    Env env;
    // The variable is set only when the case has a value, so unset and empty are both exercised.
    if (c.value) env["LBSYNCD_RESUME"] = *c.value;
    const Settings s = settings(env, {});
    // The state directory is passed apart from Settings, and an empty string counts as not set.
    const lb::Result<bool> on = resumeEnabled(s, c.stateDirectory);
    const std::string label = c.value.value_or("(unset)") + " in '" + c.stateDirectory + "'";
    if (c.on) {
      // ASSERT ends the case before *on would read a failed result.
      ASSERT_TRUE(on) << label << ": " << on.error().text();
      EXPECT_EQ(*on, *c.on) << label;
    } else {
      ASSERT_FALSE(on) << label;
      EXPECT_EQ(on.error().text(), c.error) << label;
    }
  }
}

}  // namespace
}  // namespace flags
