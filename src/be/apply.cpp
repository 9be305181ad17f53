#include "be/watcher.hpp"
#include "logutil/context_logger.hpp"
#include "metrics/metrics.hpp"
#include "util/decimal.hpp"
#include "util/quote.hpp"

namespace be {

using logutil::Err;
using logutil::Int;
using logutil::String;

std::string hapBackendName(std::string_view group, std::string_view name, int64_t port) {
  std::string out;
  out.reserve(group.size() + name.size() + 24);
  out.append(group).append("--").append(name).append("--").append(std::to_string(port));
  return out;
}

lb::Result<> backendWatcher::applySpec(const lb::Context& ctx, const std::string& group, const std::string& name,
                                       lbSpecs specs) {  // NOLINT(performance-unnecessary-value-param): changed below
  logutil::Logger l = log.with({String("lb_group", group), String("lb_name", name)});

  const lb::Result<int64_t> configVersion = dp.ConfigurationVersion(ctx);
  if (!configVersion) return lb::fail(configVersion.error());

  // A begin cut short by a stop could leave a transaction open whose id never
  // arrived, so it is not cut (the stop's own time limit bounds it).
  const lb::Result<dataplane::Transaction> txn =
      dp.BeginTxn(lb::withoutStop(ctx), {dataplane::WithVersion(*configVersion)});
  if (!txn) return lb::fail(lb::Error::wrap("begin txn failed", txn.error()));
  l = l.with({Int("configuration_version", *configVersion), String("txid", txn->id)});
  l.info("begin txn");
  metrics::transactionsOpen(1);
  // Recorded before anything depends on it, so that a crash from here on
  // leaves the id for the next start to abort.
  recordTxn(l, txn->id);

  // From here on every failure aborts the transaction before it is reported,
  // so a document takes effect whole or not at all.
  const auto abortOnFailure = [&](lb::Error err) -> lb::Result<> {
    abortTxn(ctx, l, txn->id);
    return lb::fail(std::move(err));
  };

  // Made once for every request of the document.
  const std::vector<dataplane::RequestOption> withTxn{dataplane::WithTxn(txn->id)};
  const lb::Context reconcileCtx = logutil::withLogger(ctx, l);
  for (auto& [portStr, entry] : specs) {
    const lb::Result<int64_t> port = lb::parseInt64(portStr);
    if (!port)
      return abortOnFailure(lb::Error::wrapText("spec key " + lb::quote(portStr) + " not a port", port.error()));
    if (!entry) return abortOnFailure(lb::Error("spec key " + lb::quote(portStr) + " has no port record (null)"));
    lbSpec& spec = *entry;
    spec.Port = *port;
    const std::string be = hapBackendName(group, name, *port);
    if (const lb::Result<> applied = applyOne(reconcileCtx, be, spec, withTxn); !applied) {
      return abortOnFailure(lb::Error::wrapText("update " + be, applied.error()));
    }
  }

  // Nor is the commit: its outcome decides the status record.
  const lb::Result<dataplane::Transaction> fini = dp.CommitTxn(lb::withoutStop(ctx), txn->id, {});
  if (!fini) return abortOnFailure(lb::Error::wrap("commit txn failed", fini.error()));
  forgetTxn(l, txn->id);
  l.info("applied spec", {String("tx_status", fini->status)});
  return {};
}

// An open transaction is never expired by the API, so every failure after the
// begin must end it. A failed abort is only logged: the caller reports the
// failure that caused it.
void backendWatcher::abortTxn(const lb::Context& ctx, const logutil::Logger& l, const std::string& txid) {
  const bool stoppedBefore = lb::stopped(ctx);
  lb::Result<> aborted = stoppedBefore ? abortWhileStopping(ctx, txid) : dp.AbortTxn(ctx, txid, {});
  // A stop that came while the abort was in flight has cut it: it goes out
  // again on a handle of its own, within the stop's bound.
  if (!aborted && !stoppedBefore && lb::stopped(ctx)) aborted = abortWhileStopping(ctx, txid);
  if (!aborted) l.error("abort txn failed", {Err(aborted.error())});
  // A transaction the API no longer knows has ended too; one whose abort
  // failed otherwise stays recorded, for the next start to abort.
  if (aborted || aborted.error().httpStatus() == 404) forgetTxn(l, txid);
}

// A journal that cannot be written costs only the safety net for a crash:
// the document goes on, and the failure is logged.
void backendWatcher::recordTxn(const logutil::Logger& l, const std::string& txid) {
  if (journal == nullptr) return;
  auto ok = journal->add(txid);
  if (!ok) {
    l.warn("transaction record failed", {Err(ok.error())});
  } else if (*ok) {
    // Never seen to end, and now no longer aborted at a start either.
    l.warn("transaction record full; forgot the oldest", {String("forgotten_txid", **ok)});
  }
}

void backendWatcher::forgetTxn(const logutil::Logger& l, const std::string& txid) {
  metrics::transactionsOpen(-1);
  if (journal == nullptr) return;
  if (auto ok = journal->remove(txid); !ok) l.warn("transaction record failed", {Err(ok.error())});
}

// A stop has cut the exchange in flight, or refused the next one: the abort
// goes out on a handle of its own, free of the stop that would refuse it, and
// with a short time limit that keeps the stop within its bound.
lb::Result<> backendWatcher::abortWhileStopping(const lb::Context& ctx, const std::string& txid) {
  lb::Result<dataplane::Client> fresh = dp.detached(stopAbortConnectTimeout, stopAbortTimeout);
  if (!fresh) return lb::fail(fresh.error());
  return fresh->AbortTxn(lb::withoutStop(ctx), txid, {});
}

}  // namespace be
