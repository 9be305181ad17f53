#pragma once
// The etcd revision up to which one road's events have been handled, kept in
// a small file of the state directory so that the next start can resume
// after it instead of at the store's revision of the moment.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace lb {

// The file "<path>": the line "lbsyncd kept revision", then the revision in
// decimal on a line of its own. It is replaced whole by the rename of a
// temporary file made for that write alone, so a crash of the process leaves
// the old or the new file. It is not flushed to disk: a process that dies
// leaves its writes with the system, and what a power loss can do (an older
// revision, or an empty or garbled file) costs at most events handled again,
// or read as nothing kept: never a revision that was not written. One thread
// at a time.
class KeptRevision {
 public:
  // The largest file load reads; a revision takes at most 19 digits.
  static constexpr size_t kMaxFileSize = 64;

  explicit KeptRevision(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // The revision kept: what load read, then what keep wrote last.
  std::optional<int64_t> current() const { return current_; }
  // The first revision whose writes are not handled yet: the one after the
  // current revision; with nothing kept, one beyond every revision, since
  // nothing written before counts (a read from it gives only the store's
  // revision).
  int64_t firstUnhandled() const { return current_ ? *current_ + 1 : std::numeric_limits<int64_t>::max(); }

  // Reads what an earlier run kept and takes it as the current revision;
  // no file keeps nothing. A file that is not one keep writes (no header,
  // not a positive decimal, no final line feed, too large, not a regular
  // file) is refused whole with the reason (Malformed, or FileSystem when it
  // cannot be read), and nothing is taken.
  Result<std::optional<int64_t>> load();

  // Replaces the file with `revision` and makes it the current one; the
  // current revision again writes nothing. A failed write leaves the current
  // revision as it was.
  Result<> keep(int64_t revision);

  // Removes the temporary files beside the file that writes cut short by the
  // end of their process left: regular files of this user named as keep
  // names them. Call only while holding the state directory.
  void removeLeftovers() const;

 private:
  std::string path_;
  std::optional<int64_t> current_;
};

}  // namespace lb
