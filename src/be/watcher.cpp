#include "be/watcher.hpp"

#include <malloc.h>

#include <algorithm>

#include "deployment.hpp"
#include "metrics/metrics.hpp"
#include "util/glob.hpp"
#include "util/path.hpp"

namespace be {

namespace {

// A document this large leaves its many small pieces (the decoded records,
// the request and answer texts of thousands of servers) spread over the
// heap once freed; glibc returns only the free space at the top of the heap.
constexpr size_t largeDocument = size_t{64} * 1024;

// Hands the free pages of every arena back to the system.
void releaseFreedMemory() { malloc_trim(0); }

}  // namespace

using logutil::ByteString;
using logutil::Err;
using logutil::Int;
using logutil::String;

bool allowedGroup(std::string_view g) {
  return std::ranges::find(deployment::groupsAllowed, g) != deployment::groupsAllowed.end();
}

namespace {

// The path joining of the status key drops a "." element and resolves a ".."
// against the element before it, so R/web/../spec would have its status
// written to R/status. Such keys are not spec keys.
bool isDotElement(std::string_view e) { return e == "." || e == ".."; }

}  // namespace

lb::Result<bool> backendWatcher::acceptKey(std::string_view key) const {
  lb::Result<bool> matched = lb::pathMatch(lb::pathJoin({prefix, "/*/*/spec"}), key);
  if (!matched || !*matched) return matched;
  const keyElements elems = keyElems(key);
  return !isDotElement(elems.group) && !isDotElement(elems.name);
}

lb::Result<> backendWatcher::watch(const lb::Context& ctx) {
  const logutil::Logger watchLog = log.with({String("w_pfx", prefix)});
  int64_t startRevision = 0;
  if (kept != nullptr) {
    const lb::Result<int64_t> caughtUpTo = catchUp(ctx, watchLog);
    if (lb::stopped(ctx)) return {};
    if (!caughtUpTo) return lb::fail(caughtUpTo.error());
    startRevision = *caughtUpTo + 1;
  }
  const auto stream = etcd.watch(
      prefix, /*prefix=*/true,
      etcd::WatchOptions{.stop = lb::stopToken(ctx), .onCreated = onWatchOpen, .startRevision = startRevision});
  while (const auto resp = stream->next()) {
    if (lb::stopped(ctx)) break;
    handleResponse(ctx, watchLog, *resp);
  }
  if (lb::stopped(ctx)) return {};
  // Short of a stop, the stream only ends when the store gave up on the
  // watch; a fresh watch would silently skip what was missed.
  log.fatal("unreachable");
}

// Keys written in one transaction share a revision: it counts as handled
// once the last of them is. An event that a stop came upon may have been cut
// short (its apply, its status write-back), so it is handled again at the
// next start; handling it twice is harmless.
lb::Result<int64_t> backendWatcher::catchUp(const lb::Context& ctx, const logutil::Logger& watchLog) {
  const std::optional<int64_t> from = kept->current();
  lb::Result<etcd::ChangedKeys> changed =
      etcd::changedSinceOnceReachable(etcd, prefix, /*prefix=*/true, kept->firstUnhandled(), ctx);
  if (!changed) return lb::fail(lb::Error::wrap("resume", changed.error()));
  const int64_t caughtUpTo = changed->revision;
  if (!from) {
    keepRevision(watchLog, caughtUpTo);
    watchLog.info("resume: nothing kept", {Int("w_rev", caughtUpTo)});
    return caughtUpTo;
  }
  const logutil::Logger responseLog = watchLog.with({Int("w_rev", caughtUpTo), Int("w_resume_rev", *from)});
  std::vector<etcd::Event> events;
  events.reserve(changed->kvs.size());
  for (etcd::KeyValue& kv : changed->kvs) events.push_back(etcd::Event{etcd::EventType::Put, std::move(kv)});
  const int64_t specKeys = handleEvents(ctx, watchLog, responseLog, events);
  if (lb::stopped(ctx)) return caughtUpTo;
  keepRevision(watchLog, caughtUpTo);
  watchLog.info("resumed", {Int("w_resume_rev", *from), Int("w_rev", caughtUpTo), Int("spec_keys", specKeys)});
  return caughtUpTo;
}

void backendWatcher::keepRevision(const logutil::Logger& l, int64_t revision) {
  if (kept == nullptr) return;
  if (const lb::Result<> r = kept->keep(revision); !r) l.warn("keeping the revision failed", {Err(r.error())});
}

void backendWatcher::handleResponse(const lb::Context& ctx, const logutil::Logger& watchLog,
                                    const etcd::WatchResponse& resp) {
  const logutil::Logger responseLog = watchLog.with({Int("w_rev", resp.revision)});
  responseLog.info("watch returned", {Int("w_nevents", static_cast<int64_t>(resp.events.size()))});
  handleEvents(ctx, watchLog, responseLog, resp.events);
}

// A revision is kept once its last event is handled (the store sends all
// events of one revision together, and the catch-up reads them in order),
// and only when one of its events was a spec key: every document's status
// write-back brings a skipped event of its own, and keeping that too would
// double the writes. The revision kept then lags behind skipped keys only,
// which the next start reads and skips again.
int64_t backendWatcher::handleEvents(const lb::Context& ctx, const logutil::Logger& watchLog,
                                     const logutil::Logger& responseLog, const std::vector<etcd::Event>& events) {
  int64_t specKeys = 0;
  bool specInRevision = false;
  for (size_t i = 0; i < events.size(); ++i) {
    if (lb::stopped(ctx)) break;  // a stop takes no new event
    const bool spec = handleEvent(ctx, responseLog, events[i]);
    specKeys += spec ? 1 : 0;
    specInRevision = specInRevision || spec;
    const int64_t revision = events[i].kv.modRevision;
    if (i + 1 < events.size() && events[i + 1].kv.modRevision == revision) continue;
    if (specInRevision && !lb::stopped(ctx)) keepRevision(watchLog, revision);
    specInRevision = false;
  }
  return specKeys;
}

bool backendWatcher::handleEvent(const lb::Context& ctx, const logutil::Logger& responseLog, const etcd::Event& ev) {
  const etcd::KeyValue& kv = ev.kv;
  const logutil::Logger eventLog = responseLog.with(
      {String("w_evtype", etcd::name(ev.type)), ByteString("w_kv_key", kv.key), Int("w_kv_crev", kv.createRevision),
       Int("w_kv_mrev", kv.modRevision), Int("w_kv_ver", kv.version)});
  const lb::Result<bool> accepted = acceptKey(kv.key);
  if (!accepted) eventLog.fatal(accepted.error().text());
  if (!*accepted) {
    eventLog.info("skipping event");
    metrics::specEvent(metrics::SpecOutcome::Skipped);
    return false;
  }
  eventLog.info("processing event");

  const keyElements elems = keyElems(kv.key);
  if (!allowedGroup(elems.group)) {
    eventLog.info("skipping group: not in allowlist", {String("group", elems.group)});
    metrics::specEvent(metrics::SpecOutcome::Skipped);
    return true;
  }
  if (ev.type == etcd::EventType::Delete) {
    eventLog.warn("spec deleted");
    metrics::specEvent(metrics::SpecOutcome::Deleted);
    return true;
  }
  lb::Result<lbSpecs> specs = decodeSpecs(kv.value);
  if (!specs) {
    eventLog.error("invalid spec", {ByteString("w_kv_val", kv.value)});
    metrics::specEvent(metrics::SpecOutcome::Invalid);
    return true;
  }

  const auto applyStarted = std::chrono::steady_clock::now();
  const lb::Result<> applied = applySpec(ctx, elems.group, elems.name, std::move(*specs));
  metrics::specApplied(std::chrono::steady_clock::now() - applyStarted, applied.has_value());
  metrics::specEvent(applied ? metrics::SpecOutcome::Applied : metrics::SpecOutcome::Failed);
  if (!applied) eventLog.error("applySpec failed", {Err(applied.error())});
  if (onOutcome) onOutcome(elems.group, elems.name, kv.version, applied);
  // The version is the spec event's, the same at every attempt of the write-back.
  const statusMutator mutator = [version = kv.version, ok = applied.has_value()](lbStatus& s) {
    s.SpecVersion = version;
    s.Active = ok ? 1 : 0;
    s.Failure = ok ? 0 : 1;
  };
  writeStatus(ctx, eventLog, elems.group, elems.name, mutator);
  if (kv.value.size() >= largeDocument) releaseFreedMemory();
  return true;
}

// Later events wait until the outcome of this one is on record. A stop ends
// the attempts: the one under way is the last.
void backendWatcher::writeStatus(const lb::Context& ctx, const logutil::Logger& eventLog, const std::string& group,
                                 const std::string& name, const statusMutator& f) {
  for (;;) {
    const lb::Result<> written = rmwStatus(ctx, group, name, f);
    if (written) break;
    eventLog.warn("status writeback failed", {Err(written.error())});
    metrics::statusWritebackFailed();
    if (!lb::pause(ctx, statusRetryPause)) return;
  }
  eventLog.info("status writeback ok");
}

}  // namespace be
