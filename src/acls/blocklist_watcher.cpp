#include "acls/blocklist_watcher.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "metrics/metrics.hpp"

namespace acls {

using std::chrono::system_clock;

// Whether the record is older than `ttl` at `now`; a record without a time
// always is. Times held at the ends of the clock's range would overflow the
// subtraction, and they are far in the past or the future.
bool expired(const entry& e, system_clock::time_point now, std::chrono::nanoseconds ttl) {
  if (!e.Time) return true;
  using std::chrono::nanoseconds;
  const int64_t at = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const int64_t stamped = std::chrono::duration_cast<nanoseconds>(e.Time->time_since_epoch()).count();
  int64_t age;
  if (__builtin_sub_overflow(at, stamped, &age)) return stamped < at;
  return age > ttl.count();
}

lb::Result<> blocklistWatcher::watch(const lb::Context& ctx) {
  const std::unique_ptr<etcd::WatchStream> stream =
      etcd.watch(etcdKey, false, etcd::WatchOptions{.stop = lb::stopToken(ctx), .onCreated = onWatchOpen});
  const logutil::Logger watchLog = log.with({logutil::String("etcd_key", etcdKey)});
  while (const std::optional<etcd::WatchResponse> response = stream->next()) {
    if (lb::stopped(ctx)) break;
    watchLog.info("watch returned", {logutil::Int("nevents", static_cast<int64_t>(response->events.size()))});
    for (const etcd::Event& event : response->events) {
      // A stop takes no new event; a write under way is finished first.
      if (lb::stopped(ctx)) return {};
      handle(watchLog, event);
    }
  }
  return {};
}

void blocklistWatcher::handle(const logutil::Logger& watchLog, const etcd::Event& event) {
  const logutil::Logger eventLog =
      watchLog.with({logutil::String("evtype", etcd::name(event.type)), logutil::Int("ver", event.kv.version)});
  eventLog.info("processing event");

  const parsedEntries read = entriesFromJSONLines(event.kv.value);
  if (read.err) eventLog.warn("parse entries", {logutil::Err(*read.err)});

  const system_clock::time_point at = now();
  std::vector<std::string_view> addrs;
  addrs.reserve(read.entries.size());
  uint64_t expiredRecords = 0;
  uint64_t invalidRecords = read.skipped;
  for (const entry& e : read.entries) {
    if (expired(e, at, ttl)) {
      ++expiredRecords;
      eventLog.info("skipping expired entry", {logutil::String("src_ip", e.SourceIP),
                                               logutil::Time("e_ts", e.Time.value_or(system_clock::time_point{}))});
    } else if (!e.oneLine) {
      ++invalidRecords;
      eventLog.warn("skipping entry with line break or NUL in src_ip", {logutil::String("src_ip", e.SourceIP)});
    } else {
      addrs.push_back(e.SourceIP);
    }
  }

  metrics::blocklistSkipped(metrics::SkippedRecord::Expired, expiredRecords);
  metrics::blocklistSkipped(metrics::SkippedRecord::Invalid, invalidRecords);
  const int64_t versionBefore = writer.version;
  if (auto written = writer.write(addrs, event.kv.version); !written) {
    eventLog.warn("blocklist write failed", {logutil::Err(written.error())});
    metrics::blocklistWritten(false, 0);
  } else {
    eventLog.info("blocklist write ok");
    // A version not newer than the file's was not written.
    if (writer.version != versionBefore) metrics::blocklistWritten(true, addrs.size());
  }
}

}  // namespace acls
