// The exporter as a scraper sees it: the address setting, the page and its
// format, the answers to everything else, and what each recording call moves.

#include "metrics/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <civetweb.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/metrics_scrape.hpp"
#include "support/ports.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::httpExchange;
using testsupport::scrape;
using testsupport::seriesValue;

// Each accepted text must give the expected host, port and v6 flag, and text() must rebuild the
// input exactly. For "[::1]:9464", that means host "::1", v6 true and brackets restored on output.
// Refused inputs include a bare port, a host name, a missing or empty port, 65536, a signed port,
// trailing characters, a leading space, unbracketed IPv6 and IPv4 in brackets.
TEST(MetricsListenAddress, Parses) {
  struct Case {
    std::string text;
    std::string host = {};  // empty: refused
    uint16_t port = 0;
    bool v6 = false;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464, false},
      {"[::1]:9464", "::1", 9464, true},
      {"0.0.0.0:0", "0.0.0.0", 0, false},
      {"[fe80::1]:65535", "fe80::1", 65535, true},
      {""},
      {"9464"},
      {"localhost:9464"},
      {"127.0.0.1"},
      {"127.0.0.1:"},
      {"127.0.0.1:65536"},
      {"127.0.0.1:-1"},
      {"127.0.0.1:+1"},
      {"127.0.0.1:94x"},
      {" 127.0.0.1:9464"},
      {"::1:9464"},
      {"[::1]"},
      {"[::1]9464"},
      {"[::1:9464"},
      {"[127.0.0.1]:9464"},
  };
  for (const Case& c : cases) {
    const auto got = metrics::parseListenAddress(c.text);
    if (c.host.empty()) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    // ASSERT rather than EXPECT, because the checks below dereference got.
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->v6, c.v6);
    EXPECT_EQ(got->text(), c.text);
  }
}

// Uses EXPECT instead of ASSERT because gtest's ASSERT macros only work in functions returning
// void. A failure is recorded and nullptr returned, so callers must ASSERT_TRUE on the result. The
// version "9.9.9" is what the build_info label is checked against.
std::unique_ptr<metrics::Exporter> startOn(const std::string& address) {
  const auto parsed = metrics::parseListenAddress(address);
  EXPECT_TRUE(parsed);
  if (!parsed) return nullptr;
  auto started = metrics::Exporter::start(*parsed, "9.9.9");
  EXPECT_TRUE(started) << started.error().text();
  return started ? std::move(*started) : nullptr;
}

TEST(MetricsExporter, ServesTheTextFormatOnGetMetricsOnly) {
  // Port 0 lets the system pick a free port, and port() reports the one actually bound, so 0 there
  // means the exporter did not report it.
  const auto exporter = startOn("127.0.0.1:0");
  ASSERT_TRUE(exporter);
  const int port = exporter->port();
  ASSERT_NE(port, 0);

  const auto page = httpExchange(port, "GET", "/metrics");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->headers, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  // The page must pass promtoolAccepts as well as carrying the exact text-format content type.
  EXPECT_TRUE(testsupport::promtoolAccepts(page->body));
  // Every series is there from the start, each labelled child at 0.
  for (const std::string series : {
           R"(lbsyncd_spec_events_total{outcome="applied"})",
           R"(lbsyncd_spec_events_total{outcome="failed"})",
           R"(lbsyncd_spec_events_total{outcome="invalid"})",
           R"(lbsyncd_spec_events_total{outcome="skipped"})",
           R"(lbsyncd_spec_events_total{outcome="deleted"})",
           "lbsyncd_spec_apply_duration_seconds_count",
           R"(lbsyncd_spec_apply_duration_seconds_bucket{le="+Inf"})",
           "lbsyncd_spec_last_success_timestamp_seconds",
           "lbsyncd_status_writeback_failures_total",
           R"(lbsyncd_blocklist_writes_total{outcome="ok"})",
           R"(lbsyncd_blocklist_writes_total{outcome="failed"})",
           "lbsyncd_blocklist_entries",
           "lbsyncd_blocklist_last_write_timestamp_seconds",
           R"(lbsyncd_blocklist_skipped_records_total{reason="expired"})",
           R"(lbsyncd_blocklist_skipped_records_total{reason="invalid"})",
           "lbsyncd_etcd_up",
           "lbsyncd_etcd_unreachable_seconds",
           "lbsyncd_transactions_open",
           R"(lbsyncd_build_info{version="9.9.9"})",
           "process_resident_memory_bytes",
           "process_cpu_seconds_total",
           "process_open_fds",
           "process_start_time_seconds",
       }) {
    // Only presence is checked here: seriesValue yields an empty optional when the series is
    // missing from the page.
    EXPECT_TRUE(seriesValue(page->body, series)) << series;
  }
  // build_info is always 1, and the version is carried only in its label.
  EXPECT_EQ(seriesValue(page->body, R"(lbsyncd_build_info{version="9.9.9"})"), 1);
  // Process series get loose bounds that should hold on any host: over 1 MB resident, more than
  // two open descriptors, and a start time within the last hour and no more than a second ahead.
  EXPECT_GT(*seriesValue(page->body, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(*seriesValue(page->body, "process_open_fds"), 2);
  const double started = *seriesValue(page->body, "process_start_time_seconds");
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 3600);

  struct Case {
    std::string method, path;
    int status;
  };
  // The path is checked before the method: POST /other gives 404, while POST on /metrics gives
  // 405. HEAD is refused like the other methods, and only the exact path /metrics is served.
  const Case others[] = {
      {"GET", "/", 404},          {"GET", "/metricsx", 404},   {"GET", "/metrics/", 404},
      {"GET", "/metrics/x", 404}, {"POST", "/other", 404},     {"POST", "/metrics", 405},
      {"PUT", "/metrics", 405},   {"DELETE", "/metrics", 405}, {"HEAD", "/metrics", 405},
  };
  for (const Case& c : others) {
    const auto a = httpExchange(port, c.method, c.path);
    ASSERT_TRUE(a) << c.method << " " << c.path;
    EXPECT_EQ(a->status, c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_THAT(a->headers, HasSubstr("Allow: GET\r\n"));
    }
  }
  // A query string names the same page.
  EXPECT_EQ(httpExchange(port, "GET", "/metrics?x=1")->status, 200);
}

// Where civetweb was built without IPv6 (Debian 12's), an IPv6 address is
// refused at start with that reason.
TEST(MetricsExporter, ListensOnIPv6LoopbackOrSaysWhyNot) {
  constexpr unsigned kCivetwebIPv6 = 8;
  // mg_check_feature returns nonzero when this civetweb build has the feature, so both branches
  // end the test with a result rather than a skip.
  if (mg_check_feature(kCivetwebIPv6) == 0) {
    const auto started = metrics::Exporter::start(*metrics::parseListenAddress("[::1]:0"), "1");
    ASSERT_FALSE(started);
    // The message names the address exactly as given, port 0 included, and the cause.
    EXPECT_EQ(started.error().text(), "cannot listen on [::1]:0: this build's HTTP server (civetweb) has no IPv6");
    return;
  }
  const auto exporter = startOn("[::1]:0");
  ASSERT_TRUE(exporter);
  // The last argument makes the helper connect over IPv6, so the page is reached through ::1
  // itself.
  const auto page = httpExchange(exporter->port(), "GET", "/metrics", /*v6=*/true);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST(MetricsExporter, AnAddressInUseIsAnError) {
  // A socket the test holds keeps the port busy. Closing fd straight after start, before any
  // ASSERT can return, frees the port whatever start did.
  const auto listener = testsupport::listenOnLoopback();
  ASSERT_TRUE(listener) << listener.error().text();
  const int fd = listener->fd;
  const std::string address = "127.0.0.1:" + std::to_string(listener->port);

  const auto started = metrics::Exporter::start(*metrics::parseListenAddress(address), "1");
  ::close(fd);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().text(), HasSubstr("cannot listen on " + address + ": "));
  EXPECT_THAT(started.error().text(), HasSubstr("in use"));
  // A failed start leaves recording() false, so later recording calls are dropped.
  EXPECT_FALSE(metrics::recording());
}

// Each recording call moves its series, and only while an exporter runs.
TEST(MetricsExporter, RecordingCallsMoveTheirSeries) {
  struct Case {
    std::string name;
    std::function<void()> record;
    std::string series;
    // Each case compares the value after record() with the value before it, so cases sharing a
    // series do not disturb each other.
    double delta;  // NaN: the series is a time stamp, set to about now
  };
  // NaN marks time-stamp cases. isnan is used to spot it, because NaN never compares equal to
  // itself.
  const double stamp = std::numeric_limits<double>::quiet_NaN();
  using metrics::SpecOutcome;
  // The two 30 ms cases show the buckets are cumulative: 0.030 s is above le="0.025", which stays
  // unchanged, and within le="0.05", which gains 1. The dataplane series are not on the first
  // page, and a status code of 0 is labelled "error".
  const Case cases[] = {
      {"applied", [] { metrics::specEvent(SpecOutcome::Applied); }, R"(lbsyncd_spec_events_total{outcome="applied"})",
       1},
      {"failed", [] { metrics::specEvent(SpecOutcome::Failed); }, R"(lbsyncd_spec_events_total{outcome="failed"})", 1},
      {"invalid", [] { metrics::specEvent(SpecOutcome::Invalid); }, R"(lbsyncd_spec_events_total{outcome="invalid"})",
       1},
      {"skipped", [] { metrics::specEvent(SpecOutcome::Skipped); }, R"(lbsyncd_spec_events_total{outcome="skipped"})",
       1},
      {"deleted", [] { metrics::specEvent(SpecOutcome::Deleted); }, R"(lbsyncd_spec_events_total{outcome="deleted"})",
       1},
      {"apply duration", [] { metrics::specApplied(30ms, false); },
       R"(lbsyncd_spec_apply_duration_seconds_bucket{le="0.05"})", 1},
      {"apply not below", [] { metrics::specApplied(30ms, false); },
       R"(lbsyncd_spec_apply_duration_seconds_bucket{le="0.025"})", 0},
      {"last success", [] { metrics::specApplied(1ms, true); }, "lbsyncd_spec_last_success_timestamp_seconds", stamp},
      {"writeback", [] { metrics::statusWritebackFailed(); }, "lbsyncd_status_writeback_failures_total", 1},
      {"blocklist ok", [] { metrics::blocklistWritten(true, 7); }, R"(lbsyncd_blocklist_writes_total{outcome="ok"})",
       1},
      {"blocklist time", [] { metrics::blocklistWritten(true, 7); }, "lbsyncd_blocklist_last_write_timestamp_seconds",
       stamp},
      {"blocklist failed", [] { metrics::blocklistWritten(false, 0); },
       R"(lbsyncd_blocklist_writes_total{outcome="failed"})", 1},
      {"expired", [] { metrics::blocklistSkipped(metrics::SkippedRecord::Expired, 3); },
       R"(lbsyncd_blocklist_skipped_records_total{reason="expired"})", 3},
      {"invalid records", [] { metrics::blocklistSkipped(metrics::SkippedRecord::Invalid, 2); },
       R"(lbsyncd_blocklist_skipped_records_total{reason="invalid"})", 2},
      {"dataplane 202", [] { metrics::dataplaneRequest("PUT", 202); },
       R"(lbsyncd_dataplane_requests_total{code="202",method="PUT"})", 1},
      {"dataplane error", [] { metrics::dataplaneRequest("GET", 0); },
       R"(lbsyncd_dataplane_requests_total{code="error",method="GET"})", 1},
      {"transaction", [] { metrics::transactionsOpen(1); }, "lbsyncd_transactions_open", 1},
      {"transaction ends", [] { metrics::transactionsOpen(-1); }, "lbsyncd_transactions_open", -1},
  };
  const auto exporter = startOn("127.0.0.1:0");
  ASSERT_TRUE(exporter);
  const int port = exporter->port();
  // The same exporter serves every case, so values build up across cases; only the difference per
  // case is checked.
  for (const Case& c : cases) {
    const auto before = scrape(port);
    ASSERT_TRUE(before);
    c.record();
    const auto after = scrape(port);
    ASSERT_TRUE(after);
    const auto got = seriesValue(*after, c.series);
    ASSERT_TRUE(got) << c.name;
    if (std::isnan(c.delta)) {
      const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      EXPECT_NEAR(*got, now, 60) << c.name;
    } else {
      // value_or(0) covers series that first appear after their first call, such as the dataplane
      // requests.
      EXPECT_EQ(*got - seriesValue(*before, c.series).value_or(0), c.delta) << c.name;
    }
  }
  // The entries gauge takes the count passed to the last successful write, 7 here.
  metrics::blocklistWritten(true, 7);
  EXPECT_EQ(seriesValue(*scrape(port), "lbsyncd_blocklist_entries"), 7);

  // etcd: up, then an outage of about 20 s that the scrape counts on.
  metrics::etcdState(true, 0s);
  auto page = scrape(port);
  EXPECT_EQ(seriesValue(*page, "lbsyncd_etcd_up"), 1);
  EXPECT_EQ(seriesValue(*page, "lbsyncd_etcd_unreachable_seconds"), 0);
  metrics::etcdState(false, 20s);
  page = scrape(port);
  EXPECT_EQ(seriesValue(*page, "lbsyncd_etcd_up"), 0);
  // With a 20 s outage reported, the value starts at 20 and grows while the test runs; 80 leaves
  // room for slow scrapes.
  EXPECT_GE(seriesValue(*page, "lbsyncd_etcd_unreachable_seconds"), 20);
  EXPECT_LT(seriesValue(*page, "lbsyncd_etcd_unreachable_seconds"), 80);
  EXPECT_TRUE(testsupport::promtoolAccepts(*page));

  // Without an exporter the calls do nothing: the next one sees the old values.
  const double applied = *seriesValue(*page, R"(lbsyncd_spec_events_total{outcome="applied"})");
  // exporter is a const unique_ptr, so it is cast to allow resetting it here. Reset stops the
  // exporter and turns recording off.
  const_cast<std::unique_ptr<metrics::Exporter>&>(exporter).reset();
  EXPECT_FALSE(metrics::recording());
  metrics::specEvent(SpecOutcome::Applied);
  const auto again = startOn("127.0.0.1:0");
  ASSERT_TRUE(again);
  // The new exporter shows the count from before the reset, unchanged by the call made while none
  // ran. So series values outlive an exporter, and calls without one are lost.
  EXPECT_EQ(seriesValue(*scrape(again->port()), R"(lbsyncd_spec_events_total{outcome="applied"})"), applied);
}

}  // namespace
