#pragma once
// Replacing a file as a whole, so that a reader, or the file system after a
// crash, sees either the old content or the new and never a part of it.

#include <functional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace lb {

// The steps of replaceFile, in their order.
enum class ReplaceStep {
  create,         // the temporary file, exclusively: never one found there
  write,          // the data into it
  sync,           // the data to stable storage
  close,          // the temporary file
  rename,         // over the target
  openDirectory,  // the target's directory, to flush it
  syncDirectory,  // the directory, so that the rename reaches stable storage
};

// A failed step, for a caller that words its own errors.
struct ReplaceFailure {
  ReplaceStep step;
  // The file the step worked on: the temporary file (the last name tried,
  // for create), or the directory ("." for a path without one) for the two
  // directory steps.
  const std::string& file;
  int err;  // errno
  // The kind the error must have: FileSystem, or FileNotDurable for the
  // directory steps, when the new content is in place but may not survive a crash.
  ErrorKind kind;
};

struct ReplaceOptions {
  // A fresh name for the temporary file on each attempt, in the target's
  // directory. Default: temporaryNameBeside(path).
  std::function<Result<std::string>()> temporaryName = {};
  // How many names are tried while each one is taken.
  int attempts = 8;
  // Whether the file and the rename are flushed to stable storage (the sync
  // and directory steps). Off only for a file whose loss to a power failure
  // (an older or empty file) costs less than two flushes per write: the
  // replacement stays whole to every reader and to a crash of the process.
  bool flush = true;
  // The error of a failed step, of the kind handed in. Default:
  // "<step> <file>: <reason>" (create and openDirectory read "open",
  // syncDirectory "sync"; rename names the temporary file and the target).
  std::function<Error(const ReplaceFailure&)> describe = {};
};

// "<path>.new-" and 16 random lower-case hex digits: a name that no one can
// have prepared beside path. Fails (FileSystem) when the system gives no
// random bytes.
Result<std::string> temporaryNameBeside(const std::string& path);

// Removes the temporary files beside path that writes cut short by the end
// of their process left: regular files of this user named as
// temporaryNameBeside names them. Call only where no other process can be
// writing path (under the lock of its directory, say).
void removeTemporariesBeside(const std::string& path);

// Replaces the file at path with data: writes a temporary file made
// exclusively (mode 0600) beside it, flushes it to stable storage, closes it,
// renames it over path and flushes the directory (a file system that cannot
// flush directories has nothing to flush). A failure before the rename
// leaves path as it was; none leaves the temporary file behind. Errors are
// of kind FileSystem, except a failure to open or flush the directory, which
// is FileNotDurable: path holds the new content, but a crash could bring the
// old one back.
Result<> replaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options = {});

}  // namespace lb
