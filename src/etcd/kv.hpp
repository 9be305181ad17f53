#pragma once
// The narrow view of etcd that the watchers and the status write-back use.
// The gRPC client implements it; tests of failure paths may fake it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace etcd {

struct KeyValue {
  std::string key;
  std::string value;
  int64_t createRevision = 0;
  int64_t modRevision = 0;
  int64_t version = 0;  // writes since the key was created; 0 in a DELETE event
};

enum class EventType { Put, Delete };

// "PUT" or "DELETE".
std::string_view name(EventType type);

struct Event {
  EventType type = EventType::Put;
  KeyValue kv;
};

struct WatchResponse {
  int64_t revision = 0;  // the store's revision in the response header
  std::vector<Event> events;
  bool canceled = false;        // the store ended the watch; the stream ends after this response
  int64_t compactRevision = 0;  // set when the watch was ended by compaction
  std::string cancelReason;
};

class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // Blocks until the next response. Every response but the creation notice is
  // delivered; a broken connection is resumed from the next revision without
  // loss or repetition. Gives nothing once the stream has ended for good
  // (cancelled by the store, compacted, or cancel() called).
  virtual std::optional<WatchResponse> next() = 0;
  // Ends the stream from any thread; a blocked next() returns nothing.
  virtual void cancel() = 0;
};

struct WatchOptions {
  // Once a stop is requested the stream ends, as after cancel(), and a watch
  // still waiting to be created gives up.
  std::stop_token stop{};
  // Called once, on the thread using the stream, when the store has created
  // the watch: from then on no change is missed.
  std::function<void()> onCreated{};
  // The first revision to deliver: the watch then sees every change from
  // there on, as long as the store still holds it (else it is cancelled as
  // compacted). 0 starts at the store's revision when the watch is created.
  // Only the real client honours it; the default of KV below starts at 0.
  int64_t startRevision = 0;
};

// The keys of a range that changed since a revision, as the store held them
// at `revision`: each key at its latest write, in the order of those writes
// (mod revision, then key).
struct ChangedKeys {
  int64_t revision = 0;  // the store's revision in the response header
  std::vector<KeyValue> kvs;
};

class KV {
 public:
  virtual ~KV() = default;
  // Watches `key`, or every key beginning with it when `prefix`, from the current revision on.
  virtual std::unique_ptr<WatchStream> watch(const std::string& key, bool prefix) = 0;
  // The same with options. This default serves views that wrap another KV:
  // it tells onCreated when the plain watch returns, and ends the stream on stop.
  virtual std::unique_ptr<WatchStream> watch(const std::string& key, bool prefix, WatchOptions options);
  // The key-values stored under exactly `key` (none or one).
  virtual lb::Result<std::vector<KeyValue>> get(const std::string& key) = 0;
  // One transaction: if the key's version equals `version`, put `value`.
  // Gives whether the comparison held.
  virtual lb::Result<bool> putIfVersion(const std::string& key, int64_t version, const std::string& value) = 0;
  // The keys at `key` (or under it when `prefix`) last written at revision
  // `minModRevision` or later, as the store holds them now. This works
  // whether or not the history from minModRevision on has been compacted:
  // only the latest writes are read. Deleted keys are not seen. This default
  // serves views that do not need it and fails. A stop requested on `stop`
  // ends the wait for a reachable store (Cancelled).
  virtual lb::Result<ChangedKeys> changedSince(const std::string& key, bool prefix, int64_t minModRevision,
                                               const std::stop_token& stop);
};

// kv.changedSince, asked again every `retryPause` while the store cannot be
// reached, until it answers or ctx is stopped. A catch-up waits for etcd
// quietly, as a watch does: the client's outage reporter speaks for an
// unreachable store.
lb::Result<ChangedKeys> changedSinceOnceReachable(KV& kv, const std::string& key, bool prefix, int64_t minModRevision,
                                                  const lb::Context& ctx,
                                                  std::chrono::nanoseconds retryPause = std::chrono::seconds(1));

}  // namespace etcd
