#pragma once
// Tests of the Data Plane client talk real HTTP over loopback to the
// emulator, started in-process on a free port.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "dataplane-emulator/emulator.hpp"
#include "dataplane/client.hpp"

namespace dptest {

inline constexpr const char* kBackend = "grp--app--8080";
inline constexpr const char* kVersionPath = "/v3/services/haproxy/configuration/version";

// libcurl honours proxy variables even for loopback.
inline void clearProxies() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(v);
  }
}

// A refused connection is libcurl's own text, passed on as it is, and its
// versions word the peer differently ("127.0.0.1 port 1" up to 8.14,
// "127.0.0.1:1" in 8.23): texts are compared in the older wording.
inline std::string refusalInOneWording(const std::string& text) {
  static const std::regex peer(R"(Failed to connect to (\S+):(\d+): )");
  return std::regex_replace(text, peer, "Failed to connect to $1 port $2: ");
}

// One backend with one server, at configuration version 42.
inline dpemu::Options seededOptions() {
  dpemu::Options o;
  o.version = 42;
  o.backends[kBackend].push_back(dpemu::parseServer(R"({"name":"s0","address":"10.0.0.9","port":8080})").value());
  return o;
}

class EmulatorTest : public ::testing::Test {
 protected:
  explicit EmulatorTest(dpemu::Options opts = seededOptions()) : emu(std::move(opts)) {}

  void SetUp() override {
    clearProxies();
    auto port = emu.start();
    ASSERT_TRUE(port) << port.error().text();
  }

  // A client of the emulator; base is appended to its URL.
  dataplane::Client newClient(const std::vector<dataplane::ClientOption>& opts = {}, const std::string& base = "") {
    return dataplane::NewClient(emu.url() + base, opts).value();
  }

  void inject(dpemu::Fault f) {
    auto ok = emu.inject(std::move(f));
    ASSERT_TRUE(ok) << ok.error().text();
  }

  // The last request the emulator received.
  dpemu::Request last() const {
    auto log = emu.requests();
    return log.empty() ? dpemu::Request{} : log.back();
  }

  lb::Context ctx;
  dpemu::Emulator emu;
};

}  // namespace dptest
