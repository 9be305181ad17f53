#pragma once
// The Data Plane transactions this daemon has begun and not yet seen end,
// kept in a file of the service manager's state directory, so that one that
// a crash left open (a kill after the stop's time-out, an out-of-memory kill,
// a fault) is aborted at the next start: the API never expires a transaction
// and holds at most 20.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataplane/client.hpp"
#include "logutil/logger.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace be {

// The file "<dir>/open-transactions": the line "lbsyncd open transactions",
// then one transaction id per line. It is replaced whole through a rename of
// a temporary file of its own, so a crash leaves the old or the new list; it
// is not flushed to disk, since a process that dies leaves its writes with
// the system, and a power loss at worst leaves an empty or an older file,
// which load refuses or whose ids the API no longer knows. One thread at a
// time.
class TxnJournal {
 public:
  // The most ids a record holds: the API holds at most 20 open transactions,
  // so a list far longer than that is no list of ours.
  static constexpr size_t kMaxIds = 64;

  // The ids are kept in dir; an empty dir keeps nothing (every call succeeds
  // and does nothing).
  explicit TxnJournal(std::string dir);
  ~TxnJournal();
  TxnJournal(const TxnJournal&) = delete;
  TxnJournal& operator=(const TxnJournal&) = delete;

  // The directory the service manager gives (the first of STATE_DIRECTORY's
  // colon-separated paths), or "" when it gives none.
  static std::string stateDirectory(const char* stateDirectoryVariable);

  bool keeps() const { return !dir_.empty(); }
  const std::string& path() const { return path_; }

  // Takes the directory for this journal alone, until it goes: another
  // process's journal would abort this one's live transactions as left by a
  // crash, and overwrite its record. Fails when another holds it. Once held,
  // the temporary files that writes cut short by a kill left are removed.
  lb::Result<> lockDirectory();

  // Reads what an earlier run left and takes it over as the ids kept. A file
  // that is not one this journal writes (no header, a line that is no id, cut
  // short, too large, not a regular file) is refused whole with the reason,
  // and nothing is taken over; it is replaced at the next change.
  lb::Result<std::vector<std::string>> load();

  // Keeps txid, writing the file before returning. An id that cannot stand
  // on a line of its own as a path segment is refused. With kMaxIds kept
  // already, the oldest is forgotten to make room, and given: load would
  // refuse a longer record whole.
  lb::Result<std::optional<std::string>> add(const std::string& txid);
  // Forgets txid; the file goes once no id is left.
  lb::Result<> remove(const std::string& txid);

 private:
  lb::Result<> store() const;

  std::string dir_;
  std::string path_;
  std::vector<std::string> ids_;
  int lockFd_ = -1;
};

// The longest the aborts at start may take in all: the watches, and with
// them the service manager's readiness, wait for them.
inline constexpr std::chrono::milliseconds kStartAbortBudget{5000};

// Aborts, before the watches open, each transaction that an earlier run left
// recorded in journal, and forgets it once aborted, or once the API no longer
// knows it. One that cannot be aborted stays recorded for the next start; when
// the API cannot be reached, the rest are not tried. Each request is bounded
// by abortTimeout, and all of them by budget: those not tried within it stay
// recorded for the next start. Each outcome is logged.
void abortLeftTransactions(const lb::Context& ctx, dataplane::Client& dp, TxnJournal& journal,
                           const logutil::Logger& log, std::chrono::milliseconds budget = kStartAbortBudget);

}  // namespace be
