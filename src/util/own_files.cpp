/*
 * Lists dir once and unlinks each entry whose name matches accepts and that fstatat, without
 * following links, shows to be a regular file of the effective user. Entries that fail stat or
 * unlink are skipped.
 */
#include "util/own_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lb {

std::vector<std::string> removeOwnFiles(const std::string& dir, const std::function<bool(std::string_view)>& matches) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return removed;
  const int dfd = ::dirfd(d);
  const uid_t self = ::geteuid();
  while (const dirent* e = ::readdir(d)) {
    if (!matches(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != self) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) removed.emplace_back(e->d_name);
  }
  ::closedir(d);
  return removed;
}

}  // namespace lb
