#include "acls/blocklist_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

#include "util/own_files.hpp"

namespace acls {

namespace {

constexpr int tempAttempts = 10000;

// The file layer's error: "<op> <path>: <reason>", with the system's reason
// in lower case, as it reads in the middle of a wrapped error text.
lb::Error fileError(std::string_view op, std::string_view path, int err) {
  const char* desc = strerrordesc_np(err);
  std::string reason = desc != nullptr ? desc : "errno " + std::to_string(err);
  reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return lb::Error(std::move(text), lb::ErrorKind::FileSystem);
}

std::string content(const std::vector<std::string_view>& addrs) {
  size_t size = 0;
  for (std::string_view a : addrs) size += a.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::string_view a : addrs) {
    out += a;
    out += '\n';
  }
  return out;
}

// The temporary file: open until released, and removed unless it has been
// renamed, so that no way out of write leaves it behind.
class tempFile {
 public:
  tempFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  tempFile(tempFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}
  tempFile& operator=(tempFile&&) = delete;
  ~tempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());  // a failed removal changes nothing for the caller
  }

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  // The descriptor is released even when close reports an error.
  lb::Result<> close() {
    if (::close(std::exchange(fd_, -1)) != 0) return lb::fail(fileError("close", name_, errno));
    return {};
  }

  // After the rename the name belongs to the target; removing it again could
  // only hit a file that someone else has created since.
  lb::Result<> renameTo(const std::string& target) {
    if (::rename(name_.c_str(), target.c_str()) != 0) {
      return lb::fail(fileError("rename", name_ + " " + target, errno));
    }
    name_.clear();
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

// Creates "<dir><base><random uint32>" exclusively with mode 0600, drawing a
// new number while the name is taken.
lb::Result<tempFile> createTemp(std::string_view dir, std::string_view base) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::string name;
  for (int attempt = 0; attempt < tempAttempts; ++attempt) {
    name.assign(dir).append(base).append(std::to_string(static_cast<uint32_t>(rng())));
    const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return tempFile(fd, name);
    if (errno != EEXIST) break;
  }
  return lb::fail(fileError("open", name, errno));
}

// Writes all of `data` and flushes it to stable storage: renaming a file
// whose blocks are not yet on disk can leave an empty file after a crash.
lb::Result<> writeDurably(const tempFile& file, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(file.fd(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lb::fail(fileError("write", file.name(), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(file.fd()) != 0) return lb::fail(fileError("sync", file.name(), errno));
  return {};
}

// Flushes the directory so that the rename itself survives a crash. A file
// system that cannot sync directories (EINVAL) has nothing to flush.
lb::Result<> syncDir(const std::string& dir) {
  const std::string name = dir.empty() ? "." : dir;
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lb::fail(fileError("open", name, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return lb::fail(fileError("sync", name, err));
  return {};
}

// Whether s is the text std::to_string gives for some uint32_t: digits, no
// leading zero, at most 4294967295.
bool isUint32Text(std::string_view s) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s.front() == '0')) return false;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v <= std::numeric_limits<uint32_t>::max();
}

// The directory part and base name of a path, as write splits it.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = path.substr(dir.size());
  return {std::move(dir), std::move(base)};
}

}  // namespace

std::vector<std::string> blocklistWriter::removeLeftovers() const {
  const auto [dir, base] = splitPath(path);
  std::vector<std::string> removed = lb::removeOwnFiles(dir.empty() ? "." : dir, [&base](std::string_view name) {
    return name.starts_with(base) && isUint32Text(name.substr(base.size()));
  });
  for (std::string& name : removed) name.insert(0, dir);
  return removed;
}

lb::Result<> blocklistWriter::write(const std::vector<std::string_view>& addrs, int64_t newVersion) {
  if (newVersion <= version) return {};
  const std::string data = content(addrs);

  const auto [dir, base] = splitPath(path);

  auto file = createTemp(dir, base);
  if (!file) return lb::fail(lb::Error::wrap("mktemp", file.error()));
  if (auto r = writeDurably(*file, data); !r) return lb::fail(lb::Error::wrap("write", r.error()));
  if (auto r = file->close(); !r) return lb::fail(lb::Error::wrap("close", r.error()));
  if (auto r = file->renameTo(path); !r) return lb::fail(lb::Error::wrap("mv", r.error()));
  // The list is in place now, but until the directory is on disk a crash can
  // bring the old one back: that is a failed move, not a success.
  if (auto r = syncDir(dir); !r) return lb::fail(lb::Error::wrap("mv", r.error(), lb::ErrorKind::FileNotDurable));
  version = newVersion;
  return {};
}

}  // namespace acls
