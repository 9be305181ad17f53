/*
 * Builds a small test PKI by running the openssl command line. makeCa writes a self-signed CA with
 * a new P-256 key. issue makes a key and a request for a leaf, then signs it with a named CA,
 * adding extensions for server or client use. Files go to the paths that key(name) and cert(name)
 * give. Each issue takes the next serial from serial_, so certificates from one instance get
 * distinct serials. Failures carry openssl's exit status and standard error.
 */
#include "support/test_pki.hpp"

#include <fstream>

#include "support/process.hpp"

namespace testsupport {
namespace {

// P-256 keys: made in milliseconds, where RSA keys take a good part of a second.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

// "20261217100000Z", as openssl takes a date.
std::string opensslDate(std::chrono::system_clock::time_point t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
  return text;
}

// Valid from now for `days`. A certificate that has expired needs dates of
// its own: OpenSSL 3.0 takes a negative -days, 3.5 refuses it ("end date
// before start date") but has -not_before and -not_after, which 3.0 lacks.
std::vector<std::string> validity(int days) {
  // Nonnegative days use -days directly. For negative days the help text is checked for
  // -not_after, and without it the negative -days is passed on.
  if (days >= 0 || run({"/usr/bin/openssl", "x509", "-help"}, {}).err.find("-not_after") == std::string::npos) {
    return {"-days", std::to_string(days)};
  }
  const auto now = std::chrono::system_clock::now();
  // For days = -1 the window runs from two days ago to one day ago, so the certificate has already
  // expired.
  return {"-not_before", opensslDate(now + std::chrono::days(days - 1)), "-not_after",
          opensslDate(now + std::chrono::days(days))};
}

}  // namespace

lb::Result<void> TestPki::openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const Finished done = run(argv, {});
  if (done.status == 0) return {};
  return lb::fail("openssl " + args.front() + " failed (" + std::to_string(done.status) + "):\n" + done.err);
}

lb::Result<void> TestPki::makeCa(const std::string& name) {
  std::vector<std::string> args{"req", "-x509"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(),
              {"-keyout", key(name), "-out", cert(name), "-days", "2", "-subj", "/CN=" + name + " test CA", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  return openssl(args);
}

lb::Result<void> TestPki::issue(const std::string& name, const std::string& ca, Use use, const std::string& commonName,
                                int days) {
  const std::string request = dir_ + "/" + name + ".csr";
  const std::string extensions = dir_ + "/" + name + ".ext";
  std::vector<std::string> args{"req", "-new"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(), {"-keyout", key(name), "-out", request, "-subj", "/CN=" + commonName});
  if (auto made = openssl(args); !made) return lb::fail(made.error());
  std::ofstream(extensions) << (use == Use::Server ? "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                                     "extendedKeyUsage=serverAuth\n"
                                                   : "extendedKeyUsage=clientAuth\n");
  args = {"x509",     "-req",     "-in",   request,       "-CA",
          cert(ca),   "-CAkey",   key(ca), "-set_serial", std::to_string(++serial_),
          "-extfile", extensions, "-out",  cert(name)};
  const std::vector<std::string> dates = validity(days);
  args.insert(args.end(), dates.begin(), dates.end());
  return openssl(args);
}

}  // namespace testsupport
