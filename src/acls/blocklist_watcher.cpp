/*
 * Follows the blocklist key in etcd and rewrites the list file from each value it takes. With
 * `kept` set, watch first catches up: it reads the key's changes since the kept revision, hands
 * each one to handle as a put, and opens the watch one revision past the point it read at. Each
 * event then goes through handle, which parses the value, drops expired records and records whose
 * address breaks a line, and passes the rest to the writer with the key's version. keepRevision
 * records a revision only after its event has been handled.
 */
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
  // When the subtraction overflows, the two times lie at opposite ends of the range, so their
  // order decides the result. For example, a stamp held at timePoint::min with a positive now is
  // expired.
  if (__builtin_sub_overflow(at, stamped, &age)) return stamped < at;
  // A record exactly `ttl` old is kept; only one strictly older is expired.
  return age > ttl.count();
}

lb::Result<> blocklistWatcher::watch(const lb::Context& ctx) {
  const logutil::Logger watchLog = log.with({logutil::String("etcd_key", etcdKey)});
  int64_t startRevision = 0;
  if (kept != nullptr) {
    const lb::Result<int64_t> caughtUpTo = catchUp(ctx, watchLog);
    // A stop during catch-up returns success before catchUp's result is looked at.
    if (lb::stopped(ctx)) return {};
    if (!caughtUpTo) return lb::fail(caughtUpTo.error());
    // Starting one past the revision the value was read at means the watch neither repeats nor
    // misses a change.
    startRevision = *caughtUpTo + 1;
  }
  const std::unique_ptr<etcd::WatchStream> stream = etcd.watch(
      etcdKey, false,
      etcd::WatchOptions{.stop = lb::stopToken(ctx), .onCreated = onWatchOpen, .startRevision = startRevision});
  while (const std::optional<etcd::WatchResponse> response = stream->next()) {
    if (lb::stopped(ctx)) break;
    watchLog.info("watch returned", {logutil::Int("nevents", static_cast<int64_t>(response->events.size()))});
    for (const etcd::Event& event : response->events) {
      // A stop takes no new event; a write under way is finished first.
      if (lb::stopped(ctx)) return {};
      handle(watchLog, event);
      // The revision is kept only after its event is handled, so an event cut short by an exit is
      // not marked as done.
      keepRevision(watchLog, event.kv.modRevision);
    }
  }
  return {};
}

// The key's value now stands for every write made since the revision kept;
// with nothing kept, nothing written before counts.
lb::Result<int64_t> blocklistWatcher::catchUp(const lb::Context& ctx, const logutil::Logger& watchLog) {
  const std::optional<int64_t> from = kept->current();
  lb::Result<etcd::ChangedKeys> changed =
      etcd::changedSinceOnceReachable(etcd, etcdKey, /*prefix=*/false, kept->firstUnhandled(), ctx);
  if (!changed) return lb::fail(lb::Error::wrap("resume", changed.error()));
  const int64_t caughtUpTo = changed->revision;
  // With nothing kept, the revision that was read is recorded and no write is made, so earlier
  // values of the key never reach the file.
  if (!from) {
    keepRevision(watchLog, caughtUpTo);
    watchLog.info("resume: nothing kept", {logutil::Int("rev", caughtUpTo)});
    return caughtUpTo;
  }
  int64_t writes = 0;
  for (etcd::KeyValue& kv : changed->kvs) {
    // A stop returns without keeping caughtUpTo, so the next resume reads these changes again.
    if (lb::stopped(ctx)) return caughtUpTo;
    handle(watchLog.with({logutil::Int("rev", caughtUpTo), logutil::Int("resume_rev", *from)}),
           etcd::Event{etcd::EventType::Put, std::move(kv)});
    ++writes;
  }
  keepRevision(watchLog, caughtUpTo);
  watchLog.info("resumed", {logutil::Int("resume_rev", *from), logutil::Int("rev", caughtUpTo),
                            logutil::Int("blocklist_writes", writes)});
  return caughtUpTo;
}

void blocklistWatcher::keepRevision(const logutil::Logger& l, int64_t revision) {
  if (kept == nullptr) return;
  // A failure to keep the revision is only logged, and watching goes on.
  if (const lb::Result<> r = kept->keep(revision); !r) l.warn("keeping the revision failed", {logutil::Err(r.error())});
}

void blocklistWatcher::handle(const logutil::Logger& watchLog, const etcd::Event& event) {
  const logutil::Logger eventLog =
      watchLog.with({logutil::String("evtype", etcd::name(event.type)), logutil::Int("ver", event.kv.version)});
  eventLog.info("processing event");

  const parsedEntries read = entriesFromJSONLines(event.kv.value);
  // Records read before a parse error are still used; only the rest of the value is lost.
  if (read.err) eventLog.warn("parse entries", {logutil::Err(*read.err)});

  const system_clock::time_point at = now();
  std::vector<std::string_view> addrs;
  addrs.reserve(read.entries.size());
  uint64_t expiredRecords = 0;
  // Values the parser skipped count as invalid, together with records whose address breaks a line.
  uint64_t invalidRecords = read.skipped;
  for (const entry& e : read.entries) {
    // Expiry is tested first, so an expired record with a line break counts as expired, not
    // invalid.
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
  // write also succeeds when it skips a version that is not newer, so only a change in the
  // writer's version shows a real write.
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
