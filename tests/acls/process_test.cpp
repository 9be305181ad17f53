// The daemon as a process against a real etcd, writing the blocklist to
// /etc/haproxy/www-blocklist inside a mount namespace of its own, where a bind
// mount puts a test directory over /etc/haproxy: the host's file is untouched.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/blocklist_record.hpp"
#include "support/etcd_client.hpp"
#include "support/etcd_server.hpp"
#include "support/files.hpp"
#include "support/gtest_result.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using testsupport::blockRecord;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::readFile;

// What the host's blocklist file looks like, to show that the test left it alone.
std::string hostFileState() {
  struct stat st {};
  if (stat("/etc/haproxy/www-blocklist", &st) != 0) return "absent";
  return std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_size);
}

// The number of watchers the etcd server holds, from its metrics.
int watchers(const std::string& endpoint) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, (endpoint + "/metrics").c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, size * n);
        return size * n;
      });
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  const std::string name = "\netcd_debugging_mvcc_watcher_total ";
  const size_t at = body.find(name);
  if (rc != CURLE_OK || at == std::string::npos) return -1;
  return std::stoi(body.substr(at + name.size()));
}

using testsupport::occurrences;

TEST(DaemonBlocklist, KeepsTheFileInLineWithTheKey) {
  if (geteuid() != 0 || !fs::is_directory("/etc/haproxy")) {
    GTEST_SKIP() << "needs root and /etc/haproxy to mount a test directory over it";
  }
  const std::string hostBefore = hostFileState();
  const testsupport::TempDir scratch("acls-daemon");
  ASSERT_FALSE(scratch.path().empty());
  const std::string& dir = scratch.path();
  const std::string file = dir + "/www-blocklist";

  auto etcd = testsupport::valueOrFail(testsupport::EtcdServer::start());
  ASSERT_TRUE(etcd);
  etcd::Config config;
  config.endpoints = {etcd->endpoint()};
  auto connected = testsupport::EtcdClient::connect(config);
  ASSERT_TRUE(connected) << connected.error().text();
  testsupport::EtcdClient& client = **connected;
  const std::string key = "/t/acls/www/blocklist";
  ASSERT_TRUE(client.put(key, blockRecord("192.0.2.99", 1min)));  // before the daemon: never read

  const int watchersBefore = watchers(etcd->endpoint());
  testsupport::Process daemon({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                               R"(mount --bind "$TESTDIR" /etc/haproxy && )"
                               R"(exec "$LBSYNCD" -etcd-endpoints "$ENDPOINT" -dataplane-url http://127.0.0.1:1/)"},
                              {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TESTDIR=" + dir, "LBSYNCD=" LBSYNCD_BIN,
                               "ENDPOINT=" + etcd->endpoint(), "ETCD_PREFIX=/t/"});
  // Both of the daemon's watches are open once the server counts them.
  for (int i = 0; i < 200 && watchers(etcd->endpoint()) < watchersBefore + 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(watchers(etcd->endpoint()), watchersBefore + 2) << daemon.stderrText();
  EXPECT_FALSE(fs::exists(file));

  // Waits for the daemon's n-th blocklist write.
  const auto written = [&](size_t n) {
    for (int i = 0; i < 400 && occurrences(daemon.stderrText(), "\"msg\":\"blocklist write ok\"") < n; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    return occurrences(daemon.stderrText(), "\"msg\":\"blocklist write ok\"") == n;
  };

  // A delete as the first event: version 0, an empty file.
  ASSERT_TRUE(client.del(key));
  ASSERT_TRUE(written(1)) << daemon.stderrText();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(readFile(file), "");

  ASSERT_TRUE(client.put(
      key, blockRecord("192.0.2.1", 10min) + blockRecord("192.0.2.2", 2h) + blockRecord("2001:db8::3", 59min)));
  ASSERT_TRUE(written(2)) << daemon.stderrText();
  EXPECT_EQ(readFile(file), "192.0.2.1\n2001:db8::3\n");
  EXPECT_EQ(occurrences(daemon.stderrText(), R"("msg":"skipping expired entry")"), 1u);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0600 & ~mask);

  ASSERT_TRUE(client.put(key, blockRecord("198.51.100.2", 1min)));
  ASSERT_TRUE(written(3)) << daemon.stderrText();
  EXPECT_EQ(readFile(file), "198.51.100.2\n");

  // Deleted and created anew, the key counts its versions from 1 again: the
  // file follows only once they pass the last version written (2).
  ASSERT_TRUE(client.del(key));
  ASSERT_TRUE(client.put(key, blockRecord("203.0.113.1", 1min)));
  ASSERT_TRUE(client.put(key, blockRecord("203.0.113.2", 1min)));
  ASSERT_TRUE(written(6)) << daemon.stderrText();
  EXPECT_EQ(readFile(file), "198.51.100.2\n");
  ASSERT_TRUE(client.put(key, blockRecord("203.0.113.3", 1min)));
  ASSERT_TRUE(written(7)) << daemon.stderrText();
  EXPECT_EQ(readFile(file), "203.0.113.3\n");

  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(occurrences(daemon.stderrText(), "blocklist write failed"), 0u) << daemon.stderrText();
  daemon.kill();
  // The test directory holds the list and nothing else; the host's file is as it was.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"www-blocklist"});
  EXPECT_EQ(hostFileState(), hostBefore);
}

}  // namespace
