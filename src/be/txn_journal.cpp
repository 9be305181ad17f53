#include "be/txn_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "metrics/metrics.hpp"
#include "util/file_error.hpp"
#include "util/quote.hpp"
#include "util/replace_file.hpp"

namespace be {
namespace {

using logutil::Err;
using logutil::String;
using logutil::Strings;

constexpr std::string_view kHeader = "lbsyncd open transactions\n";
constexpr size_t kMaxIdSize = 128;
constexpr off_t kMaxFileSize = off_t{64} * 1024;

// The bounds of each abort at start: an API that hangs must not hold the
// start for the client's full minute per transaction.
constexpr std::chrono::milliseconds kAbortConnectTimeout{2000};
constexpr std::chrono::milliseconds kAbortTimeout{5000};
// Below this, what is left of the budget would only cut an abort short.
constexpr std::chrono::milliseconds kShortestAbort{200};

using lb::fileError;

// An id that stands on a line of its own and as one path segment: printable
// ASCII without space, neither "." nor "..".
bool recordable(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdSize || id == "." || id == "..") return false;
  return std::ranges::all_of(id, [](char c) { return c > ' ' && c < 0x7f; });
}

// The file's text, or nothing when there is no file. A symbolic link, a
// device or a pipe is refused without being read.
lb::Result<std::optional<std::string>> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) return lb::fail(fileError("open", path, errno));
  struct stat st {};
  std::string text;
  lb::Result<std::optional<std::string>> out;
  if (::fstat(fd, &st) != 0) {
    out = lb::fail(fileError("stat", path, errno));
  } else if (!S_ISREG(st.st_mode)) {
    out = lb::fail(path + ": not a regular file");
  } else if (st.st_size > kMaxFileSize) {
    out = lb::fail(path + ": larger than " + std::to_string(kMaxFileSize) + " bytes");
  } else {
    text.resize(static_cast<size_t>(st.st_size) + 1);  // one more, to notice a file that grew
    size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out = lb::fail(fileError("read", path, errno));
        break;
      }
      got += static_cast<size_t>(n);
      if (n == 0 || got == text.size()) {
        text.resize(got);
        out = std::move(text);
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

lb::Result<std::vector<std::string>> parse(const std::string& path, std::string_view text) {
  if (text.size() > static_cast<size_t>(kMaxFileSize)) {
    return lb::fail(path + ": larger than " + std::to_string(kMaxFileSize) + " bytes");
  }
  if (!text.starts_with(kHeader)) return lb::fail(path + ": not a record of open transactions");
  text.remove_prefix(kHeader.size());
  if (!text.empty() && text.back() != '\n') return lb::fail(path + ": cut short (its last line has no line feed)");
  std::vector<std::string> ids;
  for (size_t line = 2; !text.empty(); ++line) {
    const size_t end = text.find('\n');
    const std::string_view id = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (!recordable(id)) {
      return lb::fail(path + ": line " + std::to_string(line) + " is no transaction id: " + lb::quote(id));
    }
    if (std::ranges::find(ids, id) == ids.end()) ids.emplace_back(id);
    if (ids.size() > TxnJournal::kMaxIds) {
      return lb::fail(path + ": more than " + std::to_string(TxnJournal::kMaxIds) + " transactions");
    }
  }
  return ids;
}

std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds{0});
}

// The aborts at start have used up their time: ids from `from` on were not
// tried, and stay recorded.
void keptForTheNextStart(const std::vector<std::string>& ids, size_t from, const logutil::Logger& log) {
  if (from >= ids.size()) return;
  const std::vector<std::string> untried(ids.begin() + static_cast<std::ptrdiff_t>(from), ids.end());
  log.warn("no time left to abort at start; kept for the next start", {Strings("txids", untried)});
}

}  // namespace

TxnJournal::TxnJournal(std::string dir) : dir_(std::move(dir)) {
  if (!dir_.empty()) path_ = dir_ + (dir_.ends_with('/') ? "" : "/") + "open-transactions";
}

TxnJournal::~TxnJournal() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

lb::Result<> TxnJournal::lockDirectory() {
  if (!keeps() || lockFd_ >= 0) return {};
  // The directory itself is locked: a lock file could be replaced or planted,
  // and the lock holds whichever path leads to the directory.
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lb::fail(fileError("open state directory", dir_, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return lb::fail("state directory " + dir_ + " is in use by another lbsyncd");
    return lb::fail(fileError("lock state directory", dir_, err));
  }
  lockFd_ = fd;
  lb::removeTemporariesBeside(path_);
  return {};
}

std::string TxnJournal::stateDirectory(const char* stateDirectoryVariable) {
  if (stateDirectoryVariable == nullptr) return "";
  const std::string_view dirs = stateDirectoryVariable;
  return std::string(dirs.substr(0, dirs.find(':')));
}

lb::Result<std::vector<std::string>> TxnJournal::load() {
  ids_.clear();
  if (!keeps()) return ids_;
  auto text = readSmallFile(path_);
  if (!text) return lb::fail(text.error());
  if (!*text) return ids_;
  auto ids = parse(path_, **text);
  if (!ids) return lb::fail(ids.error());
  ids_ = std::move(*ids);
  return ids_;
}

lb::Result<std::optional<std::string>> TxnJournal::add(const std::string& txid) {
  if (!keeps()) return std::nullopt;
  if (!recordable(txid)) return lb::fail("record transaction " + lb::quote(txid) + ": not an id that can be kept");
  if (std::ranges::find(ids_, txid) != ids_.end()) return std::nullopt;
  std::optional<std::string> forgotten;
  if (ids_.size() >= kMaxIds) {
    forgotten = std::move(ids_.front());
    ids_.erase(ids_.begin());
  }
  ids_.push_back(txid);
  if (auto stored = store(); !stored) return lb::fail(stored.error());
  return forgotten;
}

lb::Result<> TxnJournal::remove(const std::string& txid) {
  if (!keeps()) return {};
  const auto it = std::ranges::find(ids_, txid);
  if (it == ids_.end()) return {};
  ids_.erase(it);
  return store();
}

lb::Result<> TxnJournal::store() const {
  if (ids_.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return lb::fail(fileError("remove", path_, errno));
    return {};
  }
  std::string text(kHeader);
  for (const std::string& id : ids_) text += id + "\n";
  // The temporary file's name comes from lb::temporaryNameBeside, which
  // lb::removeTemporariesBeside knows again, and so does its error. The record
  // reads as one file to the operator: every later step fails as a write.
  lb::ReplaceOptions options;
  // Not flushed: a dying process leaves its writes with the system, and two
  // flushes per document on the spec road cost more than a power loss
  // risks (an empty or older record, refused or naming ids the API no
  // longer knows).
  options.flush = false;
  options.describe = [this](const lb::ReplaceFailure& f) {
    return fileError(f.step == lb::ReplaceStep::create ? "create a temporary file for" : "write", path_, f.err);
  };
  return lb::replaceFile(path_, text, options);
}

void abortLeftTransactions(const lb::Context& ctx, dataplane::Client& dp, TxnJournal& journal,
                           const logutil::Logger& log, std::chrono::milliseconds budget) {
  auto ids = journal.load();
  if (!ids) {
    log.warn("ignoring transaction record", {Err(ids.error())});
    return;
  }
  metrics::transactionsOpen(static_cast<int64_t>(ids->size()));
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (size_t i = 0; i < ids->size(); ++i) {
    const std::string& txid = (*ids)[i];
    const std::chrono::milliseconds left = timeLeft(deadline);
    if (left < kShortestAbort) return keptForTheNextStart(*ids, i, log);
    // A handle of its own per abort, so that each is bounded by what is left.
    auto client = dp.detached(std::min(kAbortConnectTimeout, left), std::min(kAbortTimeout, left));
    if (!client) {
      log.warn("could not abort a transaction left open by an earlier run", {Err(client.error())});
      return;
    }
    const logutil::Logger l = log.with({String("txid", txid)});
    const lb::Result<> aborted = client->AbortTxn(ctx, txid, {});
    const std::optional<long> status = aborted ? std::nullopt : aborted.error().httpStatus();
    if (aborted) {
      l.info("aborted a transaction left open by an earlier run");
    } else if (status == 404) {
      l.info("transaction left open by an earlier run has ended");
    } else {
      l.warn("could not abort a transaction left open by an earlier run", {Err(aborted.error())});
      // No answer at all: the API cannot be reached, and the others would fare
      // no better; or the budget cut this abort, and the others must wait.
      if (!status && timeLeft(deadline) < kShortestAbort) return keptForTheNextStart(*ids, i + 1, log);
      if (!status) return;
      continue;
    }
    metrics::transactionsOpen(-1);
    if (auto forgotten = journal.remove(txid); !forgotten)
      l.warn("transaction record failed", {Err(forgotten.error())});
  }
}

}  // namespace be
