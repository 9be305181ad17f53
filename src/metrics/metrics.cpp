/*
 * Records the daemon's Prometheus series and serves them over HTTP. A lazily built, never freed
 * Instruments object owns the registry and its series. The detail:: recording functions reach it
 * through the() and update its counters, gauges and histogram, while ProcessSeries adds values
 * read from /proc, and the etcd outage length, at each scrape. Exporter::start labels the build,
 * starts civetweb with answer as the begin-request hook, and sets detail::on only once the server
 * is up; the header's inline wrappers check that flag before calling in. parseListenAddress turns
 * configured text into the ListenAddress that start binds.
 */
#include "metrics/metrics.hpp"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <CivetServer.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace metrics {

namespace detail {
// The switch the header's wrappers load before every recording call: false until Exporter::start
// succeeds, and false again once the Exporter is destroyed.
std::atomic<bool> on{false};
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// The only path served; answer compares it for exact equality, so "/metrics/" or "/metrics/x" get
// 404.
constexpr std::string_view kMetricsPath = "/metrics";

// The series, made once for the process and never freed: a road thread
// that read `on` just before an exporter went may still be updating one.
// Every labelled child whose labels are known is made here, so that a
// scrape shows it from the start at 0 and a road never adds one.
struct Instruments {
  // Every family below registers with this registry, and exposition collects it at each scrape.
  // The members are built in declaration order, so it must stay first.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  prometheus::Family<prometheus::Counter>& specEvents = prometheus::BuildCounter()
                                                            .Name("lbsyncd_spec_events_total")
                                                            .Help("Spec-watch events handled, by outcome.")
                                                            .Register(*registry);
  // Indexed by SpecOutcome's underlying value (Applied 0 … Deleted 4), so the order here must
  // follow the enum's order.
  std::array<prometheus::Counter*, 5> specByOutcome{
      &specEvents.Add({{"outcome", "applied"}}), &specEvents.Add({{"outcome", "failed"}}),
      &specEvents.Add({{"outcome", "invalid"}}), &specEvents.Add({{"outcome", "skipped"}}),
      &specEvents.Add({{"outcome", "deleted"}})};
  // One unlabelled histogram with buckets in seconds, from 5 ms to 60 s; slower applies land only
  // in the +Inf bucket.
  prometheus::Histogram& applyDuration =
      prometheus::BuildHistogram()
          .Name("lbsyncd_spec_apply_duration_seconds")
          .Help("Time from a spec document's first Data Plane request to the commit's answer or the abort.")
          .Register(*registry)
          .Add({}, prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30,
                                                           60});
  prometheus::Gauge& lastSuccess = prometheus::BuildGauge()
                                       .Name("lbsyncd_spec_last_success_timestamp_seconds")
                                       .Help("When a spec document last took effect (Unix time), 0 before the first.")
                                       .Register(*registry)
                                       .Add({});
  prometheus::Counter& writebackFailures = prometheus::BuildCounter()
                                               .Name("lbsyncd_status_writeback_failures_total")
                                               .Help("Failed attempts to write a spec's status record back to etcd.")
                                               .Register(*registry)
                                               .Add({});
  prometheus::Family<prometheus::Counter>& blocklistWrites = prometheus::BuildCounter()
                                                                 .Name("lbsyncd_blocklist_writes_total")
                                                                 .Help("Blocklist file writes, by outcome.")
                                                                 .Register(*registry);
  prometheus::Counter& blocklistOk = blocklistWrites.Add({{"outcome", "ok"}});
  prometheus::Counter& blocklistFailed = blocklistWrites.Add({{"outcome", "failed"}});
  prometheus::Gauge& blocklistEntries = prometheus::BuildGauge()
                                            .Name("lbsyncd_blocklist_entries")
                                            .Help("Addresses in the blocklist file last written.")
                                            .Register(*registry)
                                            .Add({});
  prometheus::Gauge& blocklistLastWrite =
      prometheus::BuildGauge()
          .Name("lbsyncd_blocklist_last_write_timestamp_seconds")
          .Help("When the blocklist file was last written (Unix time), 0 before the first.")
          .Register(*registry)
          .Add({});
  prometheus::Family<prometheus::Counter>& blocklistSkips =
      prometheus::BuildCounter()
          .Name("lbsyncd_blocklist_skipped_records_total")
          .Help("Blocklist records left out of the file, by reason.")
          .Register(*registry);
  prometheus::Counter& skippedExpired = blocklistSkips.Add({{"reason", "expired"}});
  prometheus::Counter& skippedInvalid = blocklistSkips.Add({{"reason", "invalid"}});
  prometheus::Gauge& etcdUp = prometheus::BuildGauge()
                                  .Name("lbsyncd_etcd_up")
                                  .Help("1 while a connection to an etcd endpoint is established, else 0.")
                                  .Register(*registry)
                                  .Add({});
  prometheus::Family<prometheus::Counter>& dataplaneRequests =
      prometheus::BuildCounter()
          .Name("lbsyncd_dataplane_requests_total")
          .Help("Requests to the Data Plane API, by method and HTTP status (error: no answer).")
          .Register(*registry);
  prometheus::Gauge& transactionsOpen = prometheus::BuildGauge()
                                            .Name("lbsyncd_transactions_open")
                                            .Help("Data Plane transactions begun and not yet seen to end.")
                                            .Register(*registry)
                                            .Add({});
  prometheus::Family<prometheus::Gauge>& buildInfo = prometheus::BuildGauge()
                                                         .Name("lbsyncd_build_info")
                                                         .Help("Always 1; the labels name the build.")
                                                         .Register(*registry);

  // When the etcd outage under way began (steady clock, nanoseconds), or -1
  // while an endpoint answers; the seconds are counted at each scrape.
  std::atomic<int64_t> etcdDownSince{-1};
};

// Set once by the() under call_once and never deleted, so recording calls may use it after the
// Exporter is gone.
Instruments* instruments = nullptr;

// The Data Plane request counters once looked up, by method and status (0:
// no answer); static, so that pages nobody uses are never touched.
constexpr std::array<std::string_view, 4> kCachedMethods{"GET", "POST", "PUT", "DELETE"};
// Statuses 100 to 599 have cached slots; any other nonzero status is looked up in the family on
// every call.
constexpr long kFirstStatus = 100;
constexpr long kLastStatus = 599;
// One row per cached method, each 501 slots: slot 0 is status 0 (no answer), and status s sits at
// s − 99, so 100 → 1 and 599 → 500.
std::array<std::array<std::atomic<prometheus::Counter*>, kLastStatus - kFirstStatus + 2>, kCachedMethods.size()>
    requestCounters{};
std::once_flag made;

// Builds the series on first use from any thread. call_once makes concurrent first callers wait,
// and all later calls return the same object.
Instruments& the() {
  std::call_once(made, [] {
    instruments = new Instruments();  // NOLINT(cppcoreguidelines-owning-memory): see above
  });
  return *instruments;
}

double unixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Steady-clock time as a signed nanosecond count, the form etcdDownSince stores atomically.
int64_t steadyNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Wraps one unlabelled value as a whole family for the serializer. The value goes into the counter
// field when the type is Counter and into the gauge field otherwise, so the two must agree.
prometheus::MetricFamily gaugeFamily(std::string name, std::string help, double value,
                                     prometheus::MetricType type = prometheus::MetricType::Gauge) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {m}};
}

// The process's own series, as every Prometheus client library names them,
// read from /proc at each scrape; and the etcd outage's length, counted then.
class ProcessSeries : public prometheus::Collectable {
 public:
  // Builds fresh families at every scrape; nothing here is registered or kept between scrapes.
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    const int64_t since = the().etcdDownSince.load(std::memory_order_relaxed);
    // A negative stored time means no outage. Otherwise, if etcdState stored a start of 97 s on
    // the steady clock and the scrape runs at 105 s, this gives 8.0; max clamps any negative
    // result to 0.
    const double outage = since < 0 ? 0 : static_cast<double>(steadyNanos(Clock::now()) - since) / 1e9;
    out.push_back(gaugeFamily("lbsyncd_etcd_unreachable_seconds",
                              "How long no etcd endpoint has answered; 0 while one does.", std::max(outage, 0.0)));
    // Linux reports stat times in clock ticks and rss in pages; these convert them to seconds and
    // bytes.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    // When /proc/self/stat cannot be read or parsed, the CPU, memory and start-time series are all
    // left out of this scrape, while the outage and open-fd series stay.
    if (const auto stat = selfStat(); stat && ticks > 0) {
      out.push_back(gaugeFamily("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                                static_cast<double>(stat->utime + stat->stime) / static_cast<double>(ticks),
                                prometheus::MetricType::Counter));
      out.push_back(gaugeFamily("process_resident_memory_bytes", "Resident memory size in bytes.",
                                static_cast<double>(stat->rss) * static_cast<double>(page)));
      if (const auto boot = bootTime()) {
        // starttime counts ticks since boot, so adding btime gives Unix time: with btime 1000,
        // starttime 500 and 100 ticks per second, this is 1005.
        out.push_back(gaugeFamily(
            "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            static_cast<double>(*boot) + static_cast<double>(stat->startTime) / static_cast<double>(ticks)));
      }
    }
    out.push_back(gaugeFamily("process_open_fds", "Number of open file descriptors.", openFds()));
    return out;
  }

 private:
  struct Stat {
    uint64_t utime = 0, stime = 0, startTime = 0;
    int64_t rss = 0;
  };

  // /proc/self/stat: the fields after the command's closing parenthesis
  // (the command may hold spaces and parentheses itself).
  static std::optional<Stat> selfStat() {
    std::ifstream in("/proc/self/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The last ')' ends the command even if the command contains ')' itself. The +2 skips that
    // parenthesis and the following space, so the first word read is field 3.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(std::move(w));
    // Field 3 (state) is f[0]; utime 14, stime 15, starttime 22, rss 24.
    if (f.size() < 22) return std::nullopt;
    Stat s;
    // Maps a field number from proc(5) to its index (field − 3). It fails on any text that does
    // not parse as the target's integer type, such as a sign on an unsigned field.
    const auto num = [&](size_t field, auto& v) {
      const std::string& w = f[field - 3];
      return std::from_chars(w.data(), w.data() + w.size(), v).ec == std::errc();
    };
    // Field 24 is f[21], which the size check above guarantees exists. Any unparsable field drops
    // the whole record.
    if (!num(14, s.utime) || !num(15, s.stime) || !num(22, s.startTime) || !num(24, s.rss)) return std::nullopt;
    return s;
  }

  static std::optional<int64_t> bootTime() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("btime ")) {
        int64_t v = 0;
        // Parses after the six bytes of "btime ". A line that fails to parse is skipped and the
        // search goes on.
        if (std::from_chars(line.data() + 6, line.data() + line.size(), v).ec == std::errc()) return v;
      }
    }
    return std::nullopt;
  }

  static double openFds() {
    DIR* d = ::opendir("/proc/self/fd");
    // Unreadable directory: reported as 0 open descriptors, and no subtraction is made.
    if (d == nullptr) return 0;
    double n = 0;
    while (const dirent* e = ::readdir(d)) {
      // Skips the "." and ".." entries.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n - 1;  // the directory's own descriptor
  }
};

// The scrape's text: the registry's series, then the process's.
std::string exposition() {
  // The registry's families come first and the /proc families after them, all in one serialized
  // text.
  std::vector<prometheus::MetricFamily> families = the().registry->Collect();
  std::vector<prometheus::MetricFamily> process = ProcessSeries().Collect();
  families.insert(families.end(), std::make_move_iterator(process.begin()), std::make_move_iterator(process.end()));
  return prometheus::TextSerializer().Serialize(families);
}

// Every request is answered here, before civetweb looks for a handler: the
// client library's own handler (prometheus-cpp's pull side, 1.0) labels the
// text "text/plain; charset=utf-8" without the format's version, and serves
// every path under /metrics as well.
int answer(mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  // civetweb may leave these unset; empty views then fall through to 404.
  const std::string_view path = ri->local_uri != nullptr ? ri->local_uri : "";
  const std::string_view method = ri->request_method != nullptr ? ri->request_method : "";
  // Only GET is served on the path. The body is built before the headers are written, so
  // Content-Length is exact.
  if (path == kMetricsPath && method == "GET") {
    const std::string text = exposition();
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: %zu\r\nConnection: close\r\n\r\n",
              text.size());
    mg_write(conn, text.data(), text.size());
    // A nonzero return tells civetweb the request is answered and no further handler runs.
    return 200;
  }
  // Any other method on /metrics, HEAD included, gets 405 with an Allow header; any other path
  // gets 404.
  const bool found = path == kMetricsPath;
  const int code = found ? 405 : 404;
  const std::string body = found ? "405 Method Not Allowed\n" : "404 Not Found\n";
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n%s"
            "Connection: close\r\n\r\n",
            code, found ? "Method Not Allowed" : "Not Found", body.size(), found ? "Allow: GET\r\n" : "");
  // HEAD gets the headers, including the body's length, but no body.
  if (method != "HEAD") mg_write(conn, body.data(), body.size());
  return code;
}

// civetweb's own complaints, kept while the server starts (the reason a bind
// failed), dropped afterwards: the log is one JSON record per line.
thread_local std::string* startComplaints = nullptr;

// Appends each message to the start thread's buffer, joined by "; ". Returning 1 stops civetweb
// from printing it itself, both during start and afterwards, when the pointer is null and the
// message is dropped.
int keepComplaint(const mg_connection* /*conn*/, const char* message) {
  if (startComplaints != nullptr && message != nullptr) {
    if (!startComplaints->empty()) *startComplaints += "; ";
    *startComplaints += message;
  }
  return 1;
}

}  // namespace

namespace detail {

// at() throws std::out_of_range for an outcome value outside the array's five slots rather than
// reading past it.
void specEvent(SpecOutcome outcome) { the().specByOutcome.at(static_cast<size_t>(outcome))->Increment(); }

void specApplied(Clock::duration took, bool succeeded) {
  Instruments& m = the();
  m.applyDuration.Observe(std::chrono::duration<double>(took).count());
  // Only a successful apply stamps the last-success time; a failed one still adds its duration to
  // the histogram.
  if (succeeded) m.lastSuccess.Set(unixNow());
}

void statusWritebackFailed() { the().writebackFailures.Increment(); }

// A failed write only counts the failure; the entry gauge and timestamp keep the last good write's
// values.
void blocklistWritten(bool ok, size_t entries) {
  Instruments& m = the();
  if (!ok) {
    m.blocklistFailed.Increment();
    return;
  }
  m.blocklistOk.Increment();
  m.blocklistEntries.Set(static_cast<double>(entries));
  m.blocklistLastWrite.Set(unixNow());
}

// Adds n at once; the header's wrapper already skips n == 0.
void blocklistSkipped(SkippedRecord reason, uint64_t n) {
  Instruments& m = the();
  (reason == SkippedRecord::Expired ? m.skippedExpired : m.skippedInvalid).Increment(static_cast<double>(n));
}

void etcdState(bool connected, Clock::duration outage) {
  Instruments& m = the();
  m.etcdUp.Set(connected ? 1 : 0);
  // Stores when the outage began rather than its length, so each scrape can compute a current
  // figure: outage 3 s reported at steady time 100 s stores 97 s. Connected stores −1.
  m.etcdDownSince.store(connected ? -1 : steadyNanos(Clock::now() - outage), std::memory_order_relaxed);
}

void dataplaneRequest(std::string_view method, long status) {
  // The family's lookup builds the labels and takes the family's lock (which
  // a scrape holds while it copies the values): about 3000 instructions, 7
  // times per small spec. So each child is looked up once and kept, for the
  // methods the client sends and every status; others are looked up each time.
  const auto m = std::ranges::find(kCachedMethods, method);
  // Only the four listed methods combined with status 0 or 100–599 use the cache; anything else
  // gets a slot of null.
  const bool cached = m != kCachedMethods.end() && (status == 0 || (status >= kFirstStatus && status <= kLastStatus));
  std::atomic<prometheus::Counter*>* slot = nullptr;
  if (cached) {
    const auto row = static_cast<size_t>(m - kCachedMethods.begin());
    slot = &requestCounters[row][status == 0 ? 0 : static_cast<size_t>(status - kFirstStatus + 1)];
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // child it points to.
    if (prometheus::Counter* c = slot->load(std::memory_order_acquire)) return c->Increment();
  }
  // Status 0 is labelled "error"; any positive status keeps its number as the label.
  prometheus::Counter& c = the().dataplaneRequests.Add(
      {{"method", std::string(method)}, {"code", status > 0 ? std::to_string(status) : "error"}});
  // Two threads racing here both get the same child from Add for the same labels, so storing twice
  // stores the same pointer.
  if (slot != nullptr) slot->store(&c, std::memory_order_release);
  c.Increment();
}

void transactionsOpen(int64_t delta) { the().transactionsOpen.Increment(static_cast<double>(delta)); }

}  // namespace detail

// IPv6 hosts get their brackets back, so the text round-trips through parseListenAddress and is
// the form civetweb takes for listening_ports.
std::string ListenAddress::text() const { return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port); }

lb::Result<ListenAddress> parseListenAddress(std::string_view text) {
  const auto refuse = [](std::string_view why) { return lb::fail(std::string(why)); };
  ListenAddress a;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    // Requires a ':' right after ']' with a character following it; "[::1]" and "[::1]:" are both
    // refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return refuse("not [IPv6 address]:port");
    }
    // The host is kept without brackets, and inet_pton checks it as an IPv6 literal.
    a.host = std::string(text.substr(1, close - 1));
    a.v6 = true;
    port = text.substr(close + 2);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, a.host.c_str(), &v6) != 1) return refuse("not an IPv6 address in brackets");
  } else {
    // Splits at the last colon. An unbracketed IPv6 text such as "::1:80" yields host "::1", which
    // the IPv4 check then refuses.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return refuse("not host:port");
    a.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    in_addr v4{};
    if (::inet_pton(AF_INET, a.host.c_str(), &v4) != 1) return refuse("host is not an IPv4 address or [IPv6 address]");
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole port must be decimal digits: empty text, a sign, trailing characters or a value over
  // 65535 are refused, while 0 is accepted.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return refuse("port is not a number from 0 to 65535");
  }
  a.port = static_cast<uint16_t>(value);
  return a;
}

// Holds the callbacks next to the server that was given their address, so they live exactly as
// long as it does.
struct Exporter::Server {
  CivetCallbacks callbacks;
  std::unique_ptr<CivetServer> civet;
};

Exporter::Exporter(std::unique_ptr<Server> server, uint16_t port) : server_(std::move(server)), port_(port) {}

// Turns recording off before server_ is destroyed. Recording calls already past the check still
// reach the never-freed Instruments.
Exporter::~Exporter() { detail::on.store(false, std::memory_order_release); }

lb::Result<std::unique_ptr<Exporter>> Exporter::start(const ListenAddress& address, std::string_view version) {
  // Debian 12's civetweb is built without IPv6, and would say only that the
  // port spec is invalid.
  constexpr unsigned kCivetwebIPv6 = 8;
  // Refuses an IPv6 address before civetweb tries, so the error names the real cause rather than
  // an invalid port spec.
  if (address.v6 && mg_check_feature(kCivetwebIPv6) == 0) {
    return lb::fail("cannot listen on " + address.text() + ": this build's HTTP server (civetweb) has no IPv6");
  }
  Instruments& m = the();
  // Add on the same version returns the existing child, so starting again with the same version
  // keeps one series.
  m.buildInfo.Add({{"version", std::string(version)}}).Set(1);
  auto server = std::make_unique<Server>();
  server->callbacks.begin_request = answer;
  server->callbacks.log_message = keepComplaint;
  // Two answering threads: a scrape takes well under a millisecond, and each
  // thread costs its stack. A client that sends nothing or stops reading is
  // dropped after the request time-out rather than holding a thread for
  // civetweb's default 30 s.
  const std::vector<std::string> options{"listening_ports",    address.text(),
                                         "num_threads",        "2",
                                         "request_timeout_ms", "5000",
                                         "linger_timeout_ms",  "0",
                                         "enable_keep_alive",  "no"};
  // civetweb reports start errors through log_message on the thread that constructs the server, so
  // a thread-local pointer to this buffer collects them. It is reset on both paths before the
  // buffer goes out of scope.
  std::string complaints;
  startComplaints = &complaints;
  try {
    server->civet = std::make_unique<CivetServer>(options, &server->callbacks);
  } catch (const std::exception& e) {
    startComplaints = nullptr;
    const std::string cause = complaints.empty() ? std::string(e.what()) : complaints;
    return lb::fail("cannot listen on " + address.text() + ": " + cause);
  }
  startComplaints = nullptr;
  // Reads back the bound port, which differs from the requested one when the system was asked to
  // pick (port 0).
  const std::vector<int> ports = server->civet->getListeningPorts();
  const auto port = static_cast<uint16_t>(ports.empty() ? address.port : ports.front());
  // Set only after the server is up, so a failed start leaves recording off.
  detail::on.store(true, std::memory_order_release);
  return std::unique_ptr<Exporter>(new Exporter(std::move(server), port));
}

}  // namespace metrics
