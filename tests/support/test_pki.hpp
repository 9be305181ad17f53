#pragma once
// Certificates for TLS tests, made by openssl in a directory of the test's:
// CAs of their own, never put into the system's trust store, and the
// certificates they sign.

#include <string>
#include <vector>

#include "util/error.hpp"

namespace testsupport {

class TestPki {
 public:
  enum class Use { Server, Client };

  // `dir` must exist; the files go there and stay until it is removed.
  explicit TestPki(std::string dir) : dir_(std::move(dir)) {}

  // A self-signed CA: cert(name) and key(name). An error with openssl's
  // complaint when openssl fails.
  lb::Result<void> makeCa(const std::string& name);
  // A certificate signed by CA `ca`, with `commonName` as its subject's
  // common name: for a server, valid for 127.0.0.1 and localhost; for a
  // client, for client authentication only. Valid from now for `days`; a
  // negative number gives a certificate that has expired.
  lb::Result<void> issue(const std::string& name, const std::string& ca, Use use, const std::string& commonName = "lb",
                         int days = 1);

  std::string cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

 private:
  lb::Result<void> openssl(const std::vector<std::string>& args);

  std::string dir_;
  int serial_ = 1000;
};

}  // namespace testsupport
