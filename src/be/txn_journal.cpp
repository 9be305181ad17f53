#include "be/txn_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "util/quote.hpp"

namespace be {
namespace {

using logutil::Err;
using logutil::String;

constexpr std::string_view kHeader = "lbsyncd open transactions\n";
// The API holds at most 20 open transactions: a list far longer than that
// is no list of ours.
constexpr size_t kMaxIds = 64;
constexpr size_t kMaxIdSize = 128;
constexpr off_t kMaxFileSize = off_t{64} * 1024;

// The bounds of each abort at start: an API that hangs must not hold the
// start for the client's full minute per transaction.
constexpr std::chrono::milliseconds kAbortConnectTimeout{2000};
constexpr std::chrono::milliseconds kAbortTimeout{5000};

lb::Error fileError(std::string_view op, const std::string& path, int err) {
  return lb::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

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
    if (ids.size() > kMaxIds) return lb::fail(path + ": more than " + std::to_string(kMaxIds) + " transactions");
  }
  return ids;
}

}  // namespace

TxnJournal::TxnJournal(std::string dir) : dir_(std::move(dir)) {
  if (!dir_.empty()) path_ = dir_ + (dir_.ends_with('/') ? "" : "/") + "open-transactions";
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

lb::Result<> TxnJournal::add(const std::string& txid) {
  if (!keeps()) return {};
  if (!recordable(txid)) return lb::fail("record transaction " + lb::quote(txid) + ": not an id that can be kept");
  if (std::ranges::find(ids_, txid) != ids_.end()) return {};
  ids_.push_back(txid);
  return store();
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
  const std::string temp = path_ + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return lb::fail(fileError("open", temp, errno));
  std::string_view rest = text;
  int err = 0;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path_.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return lb::fail(fileError("write", path_, err));
  }
  return {};
}

void abortLeftTransactions(const lb::Context& ctx, dataplane::Client& dp, TxnJournal& journal,
                           const logutil::Logger& log) {
  auto ids = journal.load();
  if (!ids) {
    log.warn("ignoring transaction record", {Err(ids.error())});
    return;
  }
  if (ids->empty()) return;
  auto client = dp.detached(kAbortConnectTimeout, kAbortTimeout);
  if (!client) {
    log.warn("could not abort a transaction left open by an earlier run", {Err(client.error())});
    return;
  }
  for (const std::string& txid : *ids) {
    const logutil::Logger l = log.with({String("txid", txid)});
    const lb::Result<> aborted = client->AbortTxn(ctx, txid, {});
    const std::optional<long> status = aborted ? std::nullopt : dataplane::answerStatus(aborted.error());
    if (aborted) {
      l.info("aborted a transaction left open by an earlier run");
    } else if (status == 404) {
      l.info("transaction left open by an earlier run has ended");
    } else {
      l.warn("could not abort a transaction left open by an earlier run", {Err(aborted.error())});
      // No answer at all: the API cannot be reached, and the others would fare no better.
      if (!status) return;
      continue;
    }
    if (auto forgotten = journal.remove(txid); !forgotten)
      l.warn("transaction record failed", {Err(forgotten.error())});
  }
}

}  // namespace be
