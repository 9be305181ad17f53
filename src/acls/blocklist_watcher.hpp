#pragma once
// Follows the blocklist key in etcd and keeps the blocklist file in line with
// it: the records of each new value, less those older than the time-to-live,
// go to the writer with the key's version.

#include <chrono>
#include <functional>
#include <string>

#include "acls/blocklist_entries.hpp"
#include "acls/blocklist_writer.hpp"
#include "etcd/kv.hpp"
#include "logutil/logger.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/kept_revision.hpp"

namespace acls {

// Whether the record is older than `ttl` at `now`; a record without a time always is.
bool expired(const entry& e, std::chrono::system_clock::time_point now, std::chrono::nanoseconds ttl);

struct blocklistWatcher {
  etcd::KV& etcd;
  blocklistWriter& writer;
  logutil::Logger log;
  // The full key of the blocklist.
  std::string etcdKey;
  // Records older than this are left out.
  std::chrono::nanoseconds ttl;
  // The wall clock the records' ages are measured against.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Told once the store has created the watch (again after each new watch).
  std::function<void()> onWatchOpen{};
  // Where the revision up to which events have been handled is kept; none
  // keeps nothing. With one, each watch first writes the list from the key's
  // value when the key was written after the revision kept, then goes on
  // from the revision it read that value at.
  lb::KeptRevision* kept = nullptr;

  // Handles every change of the key made after the call (with `kept`, after
  // the revision kept), one event after another, until the etcd client ends
  // the event stream or a stop is requested on ctx; then returns without
  // error. Failures are logged, never returned, but for a store that cannot
  // be read to catch up ("resume: ...").
  lb::Result<> watch(const lb::Context& ctx);

 private:
  lb::Result<int64_t> catchUp(const lb::Context& ctx, const logutil::Logger& watchLog);
  void keepRevision(const logutil::Logger& l, int64_t revision);
  void handle(const logutil::Logger& watchLog, const etcd::Event& event);
};

}  // namespace acls
