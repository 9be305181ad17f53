/*
 * Reads a whole file with raw open and read calls, retrying reads that a signal interrupted. Any
 * failure becomes a FileSystem error naming the call, the path and errno's text.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

lb::Result<std::string> readFile(const std::string& path) {
  const auto failed = [&](const char* call) {
    return lb::fail(lb::Error(std::string(call) + " " + path + ": " + std::strerror(errno), lb::ErrorKind::FileSystem));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("open");
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // close may change errno, so the read's cause is saved and restored before failed formats
      // it.
      const int cause = errno;
      ::close(fd);
      errno = cause;
      return failed("read");
    }
  }
  ::close(fd);
  return text;
}

}  // namespace testsupport
