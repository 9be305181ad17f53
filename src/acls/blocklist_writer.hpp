#pragma once
// Replaces the blocklist file that HAProxy reads, as a whole, through a
// temporary file and a rename, so that a reader sees either the old or the
// new list and never a partly written one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace acls {

struct blocklistWriter {
  // The file to replace.
  std::string path;
  // The etcd key version of the content last written; -1 while nothing has
  // been written since start.
  int64_t version = -1;

  // Writes each address followed by a line feed when `newVersion` is newer
  // than `version`; an older or equal one is skipped without error. The file
  // reaches stable storage before the rename, and the rename before success
  // is reported, so a crash leaves either list whole under `path`.
  // Errors: "mktemp: %w", "write: %w", "close: %w", "mv: %w". A failure leaves
  // `version` as it was and no temporary file behind; only a failed flush of
  // the directory after the rename ("mv: sync ...") finds the file replaced.
  lb::Result<> write(const std::vector<std::string_view>& addrs, int64_t newVersion);

  // Removes the temporary files that a write cut short by the end of the
  // process left beside `path` (a watchdog, a second signal, a kill), and
  // gives their names. Only files this writer's naming makes are touched:
  // regular files of the process's own user named exactly "<path><digits>",
  // the digits the decimal form of a 32-bit number. Safe to call from another
  // thread while a write is under way, which then fails; failures to read the
  // directory or remove a file are ignored.
  std::vector<std::string> removeLeftovers() const;
};

}  // namespace acls
