// When and what the client tells the operator while etcd cannot be reached.

#include "etcd/outage_reporter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "etcd/client.hpp"
#include "etcd/log.hpp"
#include "support/etcd_server.hpp"
#include "support/gtest_result.hpp"

namespace {

using namespace std::chrono_literals;
using etcd::detail::Clock;
using etcd::detail::OutageReporter;
using Note = OutageReporter::Note;

// Looks once a second for `span`, none connected; gives the seconds (since
// the first look) at which a warning was asked for, and writes each.
std::vector<int> warnings(OutageReporter& r, Clock::time_point t0, std::chrono::seconds span, bool trying = true) {
  std::vector<int> at;
  for (auto s = 0s; s < span; s += 1s) {
    if (r.observe(t0 + s, false, trying) == Note::Unreachable) {
      at.push_back(static_cast<int>(s.count()));
      r.warned();
    }
  }
  return at;
}

TEST(OutageReporter, WarnsAfterFiveSecondsThenBacksOffToOnceAMinute) {
  OutageReporter r(5s, 60s);
  const Clock::time_point t0{};
  EXPECT_THAT(warnings(r, t0, 300s), ::testing::ElementsAre(5, 15, 35, 75, 135, 195, 255));
  EXPECT_EQ(r.outage(t0 + 300s), 300s);
  // One note when a connection is made again, and no more.
  EXPECT_EQ(r.observe(t0 + 300s, true, false), Note::Reachable);
  EXPECT_EQ(r.observe(t0 + 301s, true, false), Note::None);
  EXPECT_EQ(r.outage(t0 + 301s), 0s);
  // A new outage starts the schedule afresh.
  EXPECT_THAT(warnings(r, t0 + 400s, 20s), ::testing::ElementsAre(5, 15));
}

TEST(OutageReporter, ShortBreaksAndIdleChannelsStayQuiet) {
  OutageReporter r(5s, 60s);
  const Clock::time_point t0{};
  EXPECT_THAT(warnings(r, t0, 4s), ::testing::IsEmpty());
  // Reconnected before the first warning: nothing to tell.
  EXPECT_EQ(r.observe(t0 + 4s, true, false), Note::None);
  // Nobody asked for a connection: no outage.
  EXPECT_THAT(warnings(r, t0 + 10s, 60s, /*trying=*/false), ::testing::IsEmpty());
  // A warning asked for but not written (the endpoint answered after all)
  // is not followed by a note of recovery.
  EXPECT_EQ(r.observe(t0 + 100s, false, true), Note::None);
  EXPECT_EQ(r.observe(t0 + 105s, false, true), Note::Unreachable);
  EXPECT_EQ(r.observe(t0 + 105s, true, false), Note::None);
}

// gRPC writes one to three lines per failed attempt: each text passes once a
// minute, and no more than ten lines pass in a minute.
TEST(GrpcLineLimit, EachTextOnceAMinuteAndTenAMinuteInAll) {
  etcd::detail::LineLimit limit;
  const Clock::time_point t0{};
  EXPECT_TRUE(limit.admit("a", t0));
  EXPECT_FALSE(limit.admit("a", t0 + 30s));
  for (const char* text : {"b", "c", "d", "e", "f", "g", "h", "i", "j"}) EXPECT_TRUE(limit.admit(text, t0 + 30s));
  EXPECT_FALSE(limit.admit("k", t0 + 30s)) << "the eleventh line of the minute";
  EXPECT_TRUE(limit.admit("a", t0 + 60s));
  EXPECT_FALSE(limit.admit("b", t0 + 60s)) << "written 30 s before";
  EXPECT_TRUE(limit.admit("k", t0 + 61s));
  EXPECT_TRUE(limit.admit("b", t0 + 90s));
}

// The notes as the client writes them, with a short schedule: a warning
// naming the endpoint and why while the server is down, one note once it is
// back.
TEST(ConnectivityNotes, OutageAndRecovery) {
  std::mutex mutex;
  std::vector<std::string> notes;
  etcd::setLogHandler([&](const etcd::LogRecord& r) {
    std::lock_guard lock(mutex);
    if (r.message.starts_with("etcd unreachable") || r.message.starts_with("etcd reachable")) {
      notes.push_back(std::string(r.severity) + ": " + std::string(r.message));
    }
  });
  const struct resetHandler {
    ~resetHandler() { etcd::setLogHandler(nullptr); }
  } reset;
  const auto seen = [&](std::string_view prefix) {
    std::lock_guard lock(mutex);
    for (const std::string& n : notes) {
      if (n.starts_with(prefix)) return true;
    }
    return false;
  };
  const auto await = [&](std::string_view prefix) {
    for (int i = 0; i < 300 && !seen(prefix); ++i) std::this_thread::sleep_for(50ms);
    return seen(prefix);
  };

  auto server = testsupport::valueOrFail(testsupport::EtcdServer::start());
  ASSERT_TRUE(server);
  etcd::Config config;
  config.endpoints = {server->endpoint()};
  config.unreachableNoteAfter = 300ms;
  config.unreachableNoteGap = 1000ms;
  auto client = etcd::Client::connect(config);
  ASSERT_TRUE(client);
  // A watch being read keeps the client trying to connect, as the daemon's do.
  auto stream = (*client)->watch("/c/", true);
  std::thread reader([&] {
    while (stream->next()) {
    }
  });
  const struct endReader {
    etcd::WatchStream& stream;
    std::thread& reader;
    ~endReader() {
      stream.cancel();
      reader.join();
    }
  } end{*stream, reader};

  server->kill();
  ASSERT_TRUE(await("warn: etcd unreachable for ")) << ::testing::PrintToString(notes);
  {
    std::lock_guard lock(mutex);
    EXPECT_THAT(notes.front(), ::testing::HasSubstr(server->endpoint() + ": rpc error: code = Unavailable desc = "));
    EXPECT_THAT(notes.front(), ::testing::HasSubstr("Connection refused"));
  }
  ASSERT_TRUE(testsupport::succeeded(server->restart()));
  ASSERT_TRUE(await("info: etcd reachable again after ")) << ::testing::PrintToString(notes);
  std::lock_guard lock(mutex);
  EXPECT_THAT(notes.back(), ::testing::EndsWith("connected to " + server->endpoint()));
}

}  // namespace
