/*
 * Tests blocklistWatcher against a real etcd server: SetUp starts the server, connects a client
 * wrapped in ObservedKV and makes a temporary directory for the writer's file, and startWatching
 * runs watch on its own thread with a 1h TTL and a clock that defaults to T0. Each test changes
 * the key through the client, waits on the captured log with awaitWrites, then checks the file,
 * the writer's version and the log records from "msg" on. TearDown cancels the watches so that
 * watch returns, joins its thread and expects it to have succeeded.
 */
#include "acls/blocklist_watcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/etcd_client.hpp"
#include "support/etcd_server.hpp"
#include "support/files.hpp"
#include "support/gtest_result.hpp"
#include "support/log_capture.hpp"
#include "support/observed_kv.hpp"
#include "util/path.hpp"

namespace acls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The wall clock of the tests: records are stamped relative to it.
constexpr auto T0 = sys_days{2024y / 5 / 6} + 12h;

// The records, each from "msg" on: level, time and caller are not what these tests are about.
std::vector<std::string> fromMsg(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) out.push_back(line.substr(line.find("\"msg\":")));
  return out;
}

using testsupport::readFile;

std::string record(std::string_view time, std::string_view addr) {
  return R"({"_time":")" + std::string(time) + R"(","src_ip":")" + std::string(addr) + "\"}\n";
}

class BlocklistWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testsupport::valueOrFail(testsupport::EtcdServer::start());
    ASSERT_TRUE(server);
    etcd::Config config;
    config.endpoints = {server->endpoint()};
    auto connected = testsupport::EtcdClient::connect(config);
    ASSERT_TRUE(connected) << connected.error().text();
    // kv holds a reference to *client; client is declared before kv, so it is destroyed after kv.
    client = std::move(*connected);
    kv.emplace(*client);
    char tmpl[] = "/tmp/acls-watcher-XXXXXX";
    // mkdtemp creates the directory and rewrites the Xs in tmpl in place, so tmpl then holds the
    // created path.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Nothing exists at this path until the watcher's first write.
    writer.path = dir + "/www-blocklist";
  }

  void TearDown() override {
    // The thread is joinable only if startWatching ran. Cancelling first makes watch return, so
    // the join cannot hang, and result is only read after the thread that sets it has finished.
    if (running.joinable()) {
      kv->cancelWatches();
      running.join();
      EXPECT_TRUE(result) << result.error().text();
    }
    fs::remove_all(dir);
  }

  // Runs watch on a thread of its own, as start-up does, and waits until the
  // watch is open.
  void startWatching() {
    // The clock lambda calls the member `now` on every use, so a test can replace `now` before
    // this call, as the last test does.
    watcher.emplace(blocklistWatcher{*kv, writer, log.logger(), key, 1h, [this] { return now(); }});
    running = std::thread([this] { result = watcher->watch(lb::background()); });
    // Puts made before the watch is open are not delivered as events, which is why a put made
    // before startWatching is never read.
    ASSERT_TRUE(kv->awaitWatching());
  }

  std::vector<std::string> records() const { return fromMsg(log.lines()); }
  std::vector<std::string> with(const std::string& msg) const { return fromMsg(log.withMessage(msg)); }
  // Waits until `count` writes have been reported, ok or failed.
  bool awaitWrites(size_t count) const {
    return log.waitUntil([&](const std::vector<std::string>& lines) {
      // The prefix "blocklist write " matches both "ok" and "failed", so failed writes count
      // toward `count` too.
      return std::ranges::count_if(lines, [](const std::string& l) {
               return l.find(R"("msg":"blocklist write )") != std::string::npos;
             }) >= static_cast<std::ptrdiff_t>(count);
    });
  }

  void put(const std::string& value) { ASSERT_TRUE(client->put(key, value)); }
  void del() { ASSERT_TRUE(client->del(key)); }

  std::unique_ptr<testsupport::EtcdServer> server;
  std::unique_ptr<testsupport::EtcdClient> client;
  std::optional<testsupport::ObservedKV> kv;
  std::string dir;
  // Per the logged etcd_key, the key is "/lb.test/acls/www/blocklist".
  const std::string key = lb::pathJoin({"/lb.test/", "/acls/www/blocklist"});
  // The path is filled in by SetUp. A version of -1 means nothing has been written yet, and it
  // stays -1 after a failed write.
  blocklistWriter writer{"", -1};
  testsupport::LogCapture log;
  std::function<system_clock::time_point()> now = [] { return T0; };
  std::optional<blocklistWatcher> watcher;
  std::thread running;
  lb::Result<> result;
};

// A delete event carries version 0.
const std::string eventFields(std::string_view type, int version) {
  return R"("etcd_key":"/lb.test/acls/www/blocklist","evtype":")" + std::string(type) +
         "\",\"ver\":" + std::to_string(version);
}

TEST_F(BlocklistWatcher, PutsWriteTheAddressesYoungerThanTheTTL) {
  startWatching();
  // With T0 at 12:00 and a 1h TTL, an entry stamped exactly 11:00 is kept and one a nanosecond
  // older is skipped. A future stamp is kept, and a missing or null _time counts as expired with
  // e_ts 0.
  put(record("2024-05-06T11:50:00Z", "192.0.2.1") +            // fresh
      record("2024-05-06T11:00:00Z", "192.0.2.2") +            // exactly the TTL old
      record("2024-05-06T10:59:59.999999999Z", "192.0.2.3") +  // a nanosecond older
      record("2024-05-06T13:00:00Z", "192.0.2.4") +            // in the future
      R"({"src_ip":"192.0.2.5"})"
      "\n"
      R"({"_time":null,"src_ip":"192.0.2.6"})"
      "\n" +
      R"({"_time":"2024-05-06T11:30:00Z"})"
      "\n" +                                         // no address: an empty line
      record("2024-05-06T11:50:00Z", "192.0.2.1") +  // written as often as it occurs
      record("2024-05-06T11:50:00Z", R"(192.0.2.7\n10.0.0.0/8)") +
      record("2024-05-06T11:50:00Z", R"(192.0.2.8\r)") + record("2024-05-06T11:50:00Z", R"(192.0.2.9\u0000)") +
      record("2024-05-06T11:50:00Z", R"(2001:db8::1\t# any other text)"));
  ASSERT_TRUE(awaitWrites(1));
  // Lines follow record order. The duplicate is kept, the record without src_ip gives an empty
  // line, and the tab and the text after it are written verbatim.
  EXPECT_EQ(readFile(writer.path), "192.0.2.1\n192.0.2.2\n192.0.2.4\n\n192.0.2.1\n2001:db8::1\t# any other text\n");
  // The writer's version is the key's etcd version, which is 1 for the first put.
  EXPECT_EQ(log.read(writer.version), 1);

  const std::string ev = eventFields("PUT", 1);
  EXPECT_THAT(
      records(),
      ElementsAre(
          R"("msg":"watch returned","etcd_key":"/lb.test/acls/www/blocklist","nevents":1})",
          R"("msg":"processing event",)" + ev + "}",
          R"("msg":"skipping expired entry",)" + ev + R"(,"src_ip":"192.0.2.3","e_ts":1714993200})",
          R"("msg":"skipping expired entry",)" + ev + R"(,"src_ip":"192.0.2.5","e_ts":0})",
          R"("msg":"skipping expired entry",)" + ev + R"(,"src_ip":"192.0.2.6","e_ts":0})",
          R"("msg":"skipping entry with line break or NUL in src_ip",)" + ev + R"(,"src_ip":"192.0.2.7\n10.0.0.0/8"})",
          R"("msg":"skipping entry with line break or NUL in src_ip",)" + ev + R"(,"src_ip":"192.0.2.8\r"})",
          R"("msg":"skipping entry with line break or NUL in src_ip",)" + ev + R"(,"src_ip":"192.0.2.9\u0000"})",
          R"("msg":"blocklist write ok",)" + ev + "}"));
  EXPECT_EQ(with("skipping entry with line break or NUL in src_ip").size(), 3u);

  // A value with an unreadable line: what was read before it is written.
  put(record("2024-05-06T11:59:00Z", "198.51.100.1") + "not JSON\n" + record("2024-05-06T11:59:00Z", "lost"));
  ASSERT_TRUE(awaitWrites(2));
  // "lost" comes after the unreadable line, so it is not written.
  EXPECT_EQ(readFile(writer.path), "198.51.100.1\n");
  EXPECT_THAT(with("parse entries"),
              ElementsAre(::testing::MatchesRegex(R"("msg":"parse entries",)" + eventFields("PUT", 2) +
                                                  R"(,"error":"line 2: invalid JSON: .*"})")));
  // The parse error is logged, yet the write of the entries read before it is still reported ok.
  EXPECT_EQ(with("blocklist write ok").size(), 2u);
}

TEST_F(BlocklistWatcher, DeleteAsTheFirstEventWritesAnEmptyFile) {
  put(record("2024-05-06T11:50:00Z", "192.0.2.1"));  // before the watch: not read
  startWatching();
  EXPECT_FALSE(fs::exists(writer.path));
  del();
  ASSERT_TRUE(awaitWrites(1));
  EXPECT_TRUE(fs::exists(writer.path));
  EXPECT_EQ(readFile(writer.path), "");
  // A delete writes the empty file and leaves the version at 0.
  EXPECT_EQ(log.read(writer.version), 0);
  EXPECT_THAT(with("processing event"), ElementsAre(R"("msg":"processing event",)" + eventFields("DELETE", 0) + "}"));
  EXPECT_THAT(with("blocklist write ok"),
              ElementsAre(R"("msg":"blocklist write ok",)" + eventFields("DELETE", 0) + "}"));
}

TEST_F(BlocklistWatcher, RecreatedKeyIsWrittenOnlyPastTheLastVersion) {
  startWatching();
  put(record("2024-05-06T11:50:00Z", "v1"));
  put(record("2024-05-06T11:50:00Z", "v2"));
  ASSERT_TRUE(awaitWrites(2));
  EXPECT_EQ(readFile(writer.path), "v2\n");

  del();  // version 0: the file stays, the write is reported ok
  put(record("2024-05-06T11:50:00Z", "again v1"));
  put(record("2024-05-06T11:50:00Z", "again v2"));
  // Versions 0, 1 and 2 do not exceed the last written version (2), so all three are reported ok
  // while the file keeps "v2".
  ASSERT_TRUE(awaitWrites(5));
  EXPECT_EQ(readFile(writer.path), "v2\n");
  EXPECT_EQ(log.read(writer.version), 2);

  // Version 3 is past 2, so this put reaches the file.
  put(record("2024-05-06T11:50:00Z", "again v3"));
  ASSERT_TRUE(awaitWrites(6));
  EXPECT_EQ(readFile(writer.path), "again v3\n");
  EXPECT_EQ(log.read(writer.version), 3);
  EXPECT_EQ(with("blocklist write ok").size(), 6u);
  EXPECT_THAT(with("blocklist write failed"), IsEmpty());
}

TEST_F(BlocklistWatcher, FailedWriteIsLoggedAndTheNextVersionTriesAgain) {
  startWatching();
  // With a directory at the path, the final rename fails.
  fs::create_directory(writer.path);  // a directory where the file should go
  put(record("2024-05-06T11:50:00Z", "192.0.2.1"));
  ASSERT_TRUE(awaitWrites(1));
  EXPECT_THAT(with("blocklist write failed"),
              ElementsAre(::testing::MatchesRegex(R"("msg":"blocklist write failed",)" + eventFields("PUT", 1) +
                                                  R"(,"error":"mv: rename .*: is a directory"})")));
  EXPECT_EQ(log.read(writer.version), -1);

  fs::remove(writer.path);
  // This put is version 2, which is past -1, so it is written even though version 1 never was.
  put(record("2024-05-06T11:50:00Z", "192.0.2.2"));
  ASSERT_TRUE(awaitWrites(2));
  EXPECT_EQ(readFile(writer.path), "192.0.2.2\n");
  EXPECT_EQ(log.read(writer.version), 2);
}

// Events that the store has to catch the watch up on arrive together in one
// response: the watcher is held on its first event while the store restarts
// and takes three more writes.
TEST_F(BlocklistWatcher, SeveralEventsInOneResponseAreHandledInOrder) {
  std::mutex gate;
  std::condition_variable opened;
  bool held = false, released = false;
  // The first call, made while the first event is handled, marks the watcher as held and blocks
  // until released. Later calls return T0 at once.
  now = [&] {
    std::unique_lock lock(gate);
    if (!held) {
      held = true;
      opened.notify_all();
      opened.wait(lock, [&] { return released; });
    }
    return system_clock::time_point(T0);
  };
  startWatching();
  put(record("2024-05-06T11:50:00Z", "first"));
  {
    std::unique_lock lock(gate);
    // Waits for the watcher to be held on event 1; after 20s the test fails instead of hanging.
    ASSERT_TRUE(opened.wait_for(lock, 20s, [&] { return held; }));
  }
  // While the watcher is blocked, the server restarts and takes three writes; the watch must then
  // catch up on them together.
  server->kill();
  ASSERT_TRUE(testsupport::succeeded(server->restart()));
  put(record("2024-05-06T11:50:00Z", "second"));
  // Version 3 mixes an entry 2h old, which is past the TTL, with a fresh one.
  put(record("2024-05-06T10:00:00Z", "expired") + record("2024-05-06T11:50:00Z", "third"));
  put(record("2024-05-06T11:50:00Z", "fourth"));
  {
    std::lock_guard lock(gate);
    // The flag is set under the lock so the waiting predicate sees it; the notify wakes the
    // watcher.
    released = true;
  }
  opened.notify_all();

  ASSERT_TRUE(awaitWrites(4));
  // The three caught-up events are versions 2 to 4, and the last one wins.
  EXPECT_EQ(readFile(writer.path), "fourth\n");
  EXPECT_EQ(log.read(writer.version), 4);
  EXPECT_THAT(with("watch returned"),
              ElementsAre(R"("msg":"watch returned","etcd_key":"/lb.test/acls/www/blocklist","nevents":1})",
                          R"("msg":"watch returned","etcd_key":"/lb.test/acls/www/blocklist","nevents":3})"));
  const std::vector<std::string> all = records();
  // The first four records are the response for version 1, its processing, its write and the
  // response announcing 3 events.
  const std::vector<std::string> after(all.begin() + 4, all.end());  // past the first event
  EXPECT_THAT(after, ElementsAre(R"("msg":"processing event",)" + eventFields("PUT", 2) + "}",
                                 R"("msg":"blocklist write ok",)" + eventFields("PUT", 2) + "}",
                                 R"("msg":"processing event",)" + eventFields("PUT", 3) + "}",
                                 ::testing::StartsWith(R"("msg":"skipping expired entry",)" + eventFields("PUT", 3) +
                                                       R"(,"src_ip":"expired")"),
                                 R"("msg":"blocklist write ok",)" + eventFields("PUT", 3) + "}",
                                 R"("msg":"processing event",)" + eventFields("PUT", 4) + "}",
                                 R"("msg":"blocklist write ok",)" + eventFields("PUT", 4) + "}"));
}

}  // namespace
}  // namespace acls
