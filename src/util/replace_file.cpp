#include "util/replace_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "util/file_error.hpp"
#include "util/own_files.hpp"

namespace lb {

namespace {

// How temporaryNameBeside names a file: path, this mark, and random hex digits.
constexpr std::string_view kTemporaryMark = ".new-";
constexpr size_t kRandomDigits = 16;

Error describedByDefault(const std::string& path, const ReplaceFailure& f) {
  const char* op = "open";
  std::string file = f.file;
  switch (f.step) {
    case ReplaceStep::create:
    case ReplaceStep::openDirectory:
      break;
    case ReplaceStep::write:
      op = "write";
      break;
    case ReplaceStep::sync:
    case ReplaceStep::syncDirectory:
      op = "sync";
      break;
    case ReplaceStep::close:
      op = "close";
      break;
    case ReplaceStep::rename:
      op = "rename";
      file += " " + path;
      break;
  }
  Error e = fileError(op, file, f.err);
  return f.kind == e.kind() ? e : Error(e.text(), f.kind);
}

// The temporary file: open until closed, and removed unless it has been
// renamed, so that no way out of replaceFile leaves it behind.
class TemporaryFile {
 public:
  TemporaryFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());  // a failed removal changes nothing for the caller
  }

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  // The descriptor is released even when close reports an error; gives errno or 0.
  int close() { return ::close(std::exchange(fd_, -1)) != 0 ? errno : 0; }

  // After the rename the name belongs to the target; removing it again could
  // only hit a file that someone else has created since.
  void renamed() { name_.clear(); }

 private:
  int fd_;
  std::string name_;
};

int writeAll(int fd, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Result<std::string> temporaryNameBeside(const std::string& path) {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    return fail(fileError("name a temporary file for", path, errno));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = path + std::string(kTemporaryMark);
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(bits >> shift) & 0xF];
  return name;
}

void removeTemporariesBeside(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix = path.substr(slash + 1) + std::string(kTemporaryMark);
  removeOwnFiles(dir, [&prefix](std::string_view name) {
    return name.starts_with(prefix) && name.size() == prefix.size() + kRandomDigits &&
           std::ranges::all_of(name.substr(prefix.size()), [](char c) { return std::isxdigit(c) && !std::isupper(c); });
  });
}

Result<> replaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  const auto failed = [&](ReplaceStep step, const std::string& file, int err,
                          ErrorKind kind = ErrorKind::FileSystem) -> std::unexpected<Error> {
    const ReplaceFailure f{step, file, err, kind};
    return fail(options.describe ? options.describe(f) : describedByDefault(path, f));
  };

  std::string name;
  int fd = -1;
  int err = EEXIST;
  for (int i = 0; i < options.attempts && err == EEXIST; ++i) {
    auto next = options.temporaryName ? options.temporaryName() : temporaryNameBeside(path);
    if (!next) return fail(next.error());
    name = std::move(*next);
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    err = fd >= 0 ? 0 : errno;
  }
  if (fd < 0) return failed(ReplaceStep::create, name, err);
  TemporaryFile file(fd, std::move(name));

  if (const int e = writeAll(file.fd(), data); e != 0) return failed(ReplaceStep::write, file.name(), e);
  // Renaming a file whose blocks are not yet on disk can leave an empty file after a crash.
  if (options.flush && ::fsync(file.fd()) != 0) return failed(ReplaceStep::sync, file.name(), errno);
  if (const int e = file.close(); e != 0) return failed(ReplaceStep::close, file.name(), e);
  if (::rename(file.name().c_str(), path.c_str()) != 0) return failed(ReplaceStep::rename, file.name(), errno);
  file.renamed();
  if (!options.flush) return {};

  // Until the directory is on disk a crash can bring the old file back. A
  // file system that cannot sync directories (EINVAL) has nothing to flush.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return failed(ReplaceStep::openDirectory, dir, errno, ErrorKind::FileNotDurable);
  const int rc = ::fsync(dirFd);
  const int syncErr = errno;
  ::close(dirFd);
  if (rc != 0 && syncErr != EINVAL) return failed(ReplaceStep::syncDirectory, dir, syncErr, ErrorKind::FileNotDurable);
  return {};
}

}  // namespace lb
