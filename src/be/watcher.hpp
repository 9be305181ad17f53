#pragma once
// Backend synchronisation: the spec watcher and the operations it runs for
// each spec document (apply as one Data Plane transaction, reconcile each
// backend, write the outcome back as the spec's status record).

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "be/records.hpp"
#include "be/txn_journal.hpp"
#include "dataplane/client.hpp"
#include "etcd/kv.hpp"
#include "logutil/logger.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/kept_revision.hpp"

namespace be {

// Changes the status record about to be written, in place.
using statusMutator = std::function<void(lbStatus&)>;

// The compare-and-put of a status write-back found the record changed since it was read.
extern const lb::Error errLostRace;

struct backendWatcher {
  etcd::KV& etcd;
  dataplane::Client& dp;
  logutil::Logger log;
  std::string prefix;  // the spec root: the configured prefix joined with "config"
  std::chrono::milliseconds statusRetryPause{1000};
  // Bounds of the abort sent while stopping.
  std::chrono::milliseconds stopAbortConnectTimeout{1000};
  std::chrono::milliseconds stopAbortTimeout{1500};
  // Where the transaction in progress is recorded; none records nothing.
  TxnJournal* journal = nullptr;
  // Where the revision up to which events have been handled is kept; none
  // keeps nothing and watches from the store's revision of the moment. With
  // one, each watch first catches up on what was written after the revision
  // kept, then goes on from the revision it caught up to.
  lb::KeptRevision* kept = nullptr;
  // Told once the store has created the watch (again after each new watch).
  std::function<void()> onWatchOpen{};
  // Told the outcome of each document applied or failed.
  std::function<void(const std::string& group, const std::string& name, int64_t version, const lb::Result<>& outcome)>
      onOutcome{};

  // Follows every change under the spec root until a stop is requested on
  // ctx; then returns once the event in hand is done (its open transaction
  // aborted, its status written once). Ends the process when the watch
  // stream ends otherwise, or when the key pattern is malformed. With `kept`,
  // fails ("resume: ...") when the store cannot be read to catch up.
  lb::Result<> watch(const lb::Context& ctx);

  // Whether key is a spec key under the root: root/*/*/spec under shell-style
  // path matching, with neither group nor name "." or "..".
  lb::Result<bool> acceptKey(std::string_view key) const;

  // Applies one spec document as one Data Plane transaction at the current
  // configuration version: every port's backend is reconciled, then the
  // transaction is committed. Any failure after the begin aborts it before
  // the failure is returned, so the document takes effect whole or not at all.
  lb::Result<> applySpec(const lb::Context& ctx, const std::string& group, const std::string& name, lbSpecs specs);
  // Brings the servers of backend `be` in line with one port of a spec, inside
  // the transaction that `opts` names: adds, replaces, and deletes every
  // server the spec does not name. The server list is read outside the
  // transaction.
  lb::Result<> applyOne(const lb::Context& ctx, const std::string& be, const lbSpec& spec,
                        const std::vector<dataplane::RequestOption>& opts);
  // One read-modify-write of the status record: reads it, applies `f`, and
  // puts the result only if the key's version is still the one read.
  // Errors: errLostRace when it was not; a failed read, decode or write,
  // wrapped as "get <key>", "unmarshal", "marshal" or "txn". The caller tries again.
  lb::Result<> rmwStatus(const lb::Context& ctx, const std::string& group, const std::string& name,
                         const statusMutator& f);

 private:
  // Handles the keys written after the kept revision; gives the revision the
  // watch goes on after.
  lb::Result<int64_t> catchUp(const lb::Context& ctx, const logutil::Logger& watchLog);
  // Keeps the revision when there is a place for it; a failure is logged.
  void keepRevision(const logutil::Logger& l, int64_t revision);
  void handleResponse(const lb::Context& ctx, const logutil::Logger& watchLog, const etcd::WatchResponse& resp);
  // Handles events in order, keeping each revision as its last event is
  // handled; gives how many were spec keys.
  int64_t handleEvents(const lb::Context& ctx, const logutil::Logger& watchLog, const logutil::Logger& responseLog,
                       const std::vector<etcd::Event>& events);
  // Whether the event was of a spec key (applied, refused or ignored), not skipped.
  bool handleEvent(const lb::Context& ctx, const logutil::Logger& responseLog, const etcd::Event& ev);
  void writeStatus(const lb::Context& ctx, const logutil::Logger& eventLog, const std::string& group,
                   const std::string& name, const statusMutator& f);
  void abortTxn(const lb::Context& ctx, const logutil::Logger& l, const std::string& txid);
  lb::Result<> abortWhileStopping(const lb::Context& ctx, const std::string& txid);
  // Adds txid to the journal, or removes it, when there is one; a failure is logged.
  void recordTxn(const logutil::Logger& l, const std::string& txid);
  void forgetTxn(const logutil::Logger& l, const std::string& txid);
};

// Whether g is one of the groups whose specs are applied (exact, byte for byte).
bool allowedGroup(std::string_view g);

// "<group>--<name>--<port>", the HAProxy backend that serves one port of a spec.
std::string hapBackendName(std::string_view group, std::string_view name, int64_t port);

dataplane::Server toHAPServer(const std::string& name, const beServer& s);
std::vector<std::string> serverNames(const lbSpec& spec);
std::vector<std::string> hapServerNames(const std::vector<dataplane::Server>& xs);
std::optional<int64_t> nilForZeroInt64p(int64_t n);

}  // namespace be
