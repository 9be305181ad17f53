#include "acls/blocklist_writer.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/gtest_result.hpp"

namespace fs = std::filesystem;

// fsync is taken over for this test binary so that the tests can see when the
// writer flushes what, and make a flush fail.
namespace {
struct syncCall {
  bool isDir;
  off_t size;              // of the file being flushed
  std::string targetText;  // what the target path held at that moment
};
std::vector<syncCall> syncCalls;
std::string watchedTarget;  // the path whose content each flush records
int failFileSync = 0;       // errno for a flush of a regular file, or 0
int failDirSync = 0;        // errno for a flush of a directory, or 0

using testsupport::readFile;
}  // namespace

extern "C" int fsync(int fd) {
  static const auto realFsync = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  fstat(fd, &st);
  const bool isDir = S_ISDIR(st.st_mode);
  if (!watchedTarget.empty()) syncCalls.push_back({isDir, st.st_size, readFile(watchedTarget).value_or("")});
  if (const int err = isDir ? failDirSync : failFileSync; err != 0) {
    errno = err;
    return -1;
  }
  return realFsync(fd);
}

namespace acls {
namespace {

using ::testing::MatchesRegex;

class BlocklistWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/acls-writer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    target = dir + "/www-blocklist";
    watchedTarget = target;
    syncCalls.clear();
    failFileSync = failDirSync = 0;
    oldUmask = umask(022);
  }
  void TearDown() override {
    umask(oldUmask);
    watchedTarget.clear();
    failFileSync = failDirSync = 0;
    umount2(dir.c_str(), MNT_DETACH);  // where a test mounted something over it
    fs::remove_all(dir);
  }

  // The names in the directory other than the target: temporary files left behind.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path() != target) out.push_back(e.path().filename());
    }
    return out;
  }

  void put(const std::string& text) { std::ofstream(target, std::ios::binary) << text; }

  // Gives the test a mount namespace of its own, so that mounts stay private to it.
  bool privateMounts() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return true;
  }

  std::string dir;
  std::string target;
  mode_t oldUmask = 0;
};

TEST_F(BlocklistWriter, WritesEachAddressOnItsLineAndGuardsTheVersion) {
  blocklistWriter w{target, -1};
  ASSERT_TRUE(w.write({"10.0.0.1", "2001:db8::1", "10.0.0.1", "", "not an address\t#x"}, 3));
  EXPECT_EQ(readFile(target), "10.0.0.1\n2001:db8::1\n10.0.0.1\n\nnot an address\t#x\n");
  EXPECT_EQ(w.version, 3);

  // The same or an older version changes nothing and is no error.
  EXPECT_TRUE(w.write({"192.0.2.1"}, 3));
  EXPECT_TRUE(w.write({"192.0.2.1"}, 1));
  EXPECT_EQ(readFile(target), "10.0.0.1\n2001:db8::1\n10.0.0.1\n\nnot an address\t#x\n");
  EXPECT_EQ(w.version, 3);

  ASSERT_TRUE(w.write({}, 4));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(readFile(target), "");
  EXPECT_EQ(w.version, 4);
  EXPECT_THAT(strays(), ::testing::IsEmpty());
}

TEST_F(BlocklistWriter, FirstWriteTakesVersionZero) {
  put("old\n");
  blocklistWriter w{target, -1};
  ASSERT_TRUE(w.write({}, 0));
  EXPECT_EQ(readFile(target), "");
  EXPECT_EQ(w.version, 0);
  EXPECT_TRUE(w.write({"x"}, 0));
  EXPECT_EQ(readFile(target), "");
}

TEST_F(BlocklistWriter, PathWithoutDirectoryIsInTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  blocklistWriter w{"www-blocklist", -1};
  const auto r = w.write({"a"}, 1);
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(target), "a\n");
  EXPECT_THAT(strays(), ::testing::IsEmpty());
}

TEST_F(BlocklistWriter, NewFileIsPrivateToTheDaemonWhateverTheOldOneWas) {
  const struct {
    mode_t umask;
    mode_t want;
  } cases[] = {{022, 0600}, {077, 0600}, {0277, 0400}};
  int64_t version = 0;
  for (const auto& c : cases) {
    put("old\n");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(chown(target.c_str(), 12345, 12345), 0);
    umask(c.umask);
    blocklistWriter w{target, -1};
    ASSERT_TRUE(w.write({"a"}, ++version));
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << "umask " << std::oct << c.umask;
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());
  }
}

TEST_F(BlocklistWriter, ReplacesTheFileSoOpenReadersKeepTheOldList) {
  put("old-1\nold-2\n");
  std::ifstream reader(target, std::ios::binary);
  ASSERT_TRUE(reader);
  blocklistWriter w{target, -1};
  ASSERT_TRUE(w.write({"new"}, 1));
  std::stringstream seen;
  seen << reader.rdbuf();
  EXPECT_EQ(seen.str(), "old-1\nold-2\n");
  EXPECT_EQ(readFile(target), "new\n");
}

TEST_F(BlocklistWriter, FlushesTheFileBeforeTheRenameAndTheDirectoryAfterIt) {
  put("old\n");
  blocklistWriter w{target, -1};
  ASSERT_TRUE(w.write({"a", "b"}, 1));
  ASSERT_EQ(syncCalls.size(), 2u);
  EXPECT_FALSE(syncCalls[0].isDir);
  EXPECT_EQ(syncCalls[0].size, 4);  // the whole list is in the file being flushed
  EXPECT_EQ(syncCalls[0].targetText, "old\n");
  EXPECT_TRUE(syncCalls[1].isDir);
  EXPECT_EQ(syncCalls[1].targetText, "a\nb\n");
}

// Each failing step: its error text, and the old file, the old version and
// no temporary file left behind.
TEST_F(BlocklistWriter, FailedFlushOfTheFileIsAFailedWrite) {
  put("old\n");
  blocklistWriter w{target, 5};
  failFileSync = EIO;
  const auto r = w.write({"a"}, 6);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), MatchesRegex("write: sync " + dir + "/www-blocklist[0-9]+: input/output error"));
  EXPECT_EQ(readFile(target), "old\n");
  EXPECT_EQ(w.version, 5);
  EXPECT_THAT(strays(), ::testing::IsEmpty());

  failFileSync = 0;
  ASSERT_TRUE(w.write({"a"}, 6));
  EXPECT_EQ(readFile(target), "a\n");
}

TEST_F(BlocklistWriter, FailedFlushOfTheDirectoryIsReportedAsAFailedMove) {
  put("old\n");
  blocklistWriter w{target, 5};
  failDirSync = EIO;
  const auto r = w.write({"a"}, 6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mv: sync " + dir + "/: input/output error");
  EXPECT_EQ(r.error().kind(), lb::ErrorKind::FileNotDurable);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->text(), "sync " + dir + "/: input/output error");
  EXPECT_EQ(readFile(target), "a\n");  // in place, but not known to survive a crash
  EXPECT_EQ(w.version, 5);
  EXPECT_THAT(strays(), ::testing::IsEmpty());
}

TEST_F(BlocklistWriter, RenameOntoADirectoryFails) {
  fs::create_directory(target);
  std::ofstream(target + "/keep") << "kept";
  blocklistWriter w{target, 2};
  const auto r = w.write({"a"}, 3);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(),
              MatchesRegex("mv: rename " + dir + "/www-blocklist(0|[1-9][0-9]*) " + target + ": is a directory"));
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().text(), "mv: " + r.error().cause()->text());
  EXPECT_EQ(r.error().kind(), lb::ErrorKind::FileSystem);
  EXPECT_EQ(readFile(target + "/keep"), "kept");
  EXPECT_EQ(w.version, 2);
  EXPECT_THAT(strays(), ::testing::IsEmpty());
}

TEST_F(BlocklistWriter, UnwritableDirectoryFailsToMakeTheTemporaryFile) {
  if (!privateMounts()) GTEST_SKIP() << "needs root for a private mount namespace";
  put("old\n");
  ASSERT_EQ(mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  blocklistWriter w{target, 1};
  const auto r = w.write({"a"}, 2);
  ASSERT_FALSE(r);
  // The number is a random unsigned 32-bit one, in decimal without leading zeros.
  EXPECT_THAT(r.error().text(),
              MatchesRegex("mktemp: open " + dir + "/www-blocklist(0|[1-9][0-9]{0,9}): read-only file system"));
  EXPECT_EQ(readFile(target), "old\n");
  EXPECT_EQ(w.version, 1);
  EXPECT_THAT(strays(), ::testing::IsEmpty());
}

TEST_F(BlocklistWriter, FullFileSystemFailsTheWrite) {
  if (!privateMounts()) GTEST_SKIP() << "needs root for a private mount namespace";
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0);
  put("old\n");
  blocklistWriter w{target, 1};
  const std::string big(1000, 'x');
  const std::vector<std::string_view> many(200, big);  // 200 kB into 64 kB
  const auto r = w.write(many, 2);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), MatchesRegex("write: write " + dir + "/www-blocklist[0-9]+: no space left on device"));
  EXPECT_EQ(readFile(target), "old\n");
  EXPECT_EQ(w.version, 1);
  EXPECT_THAT(strays(), ::testing::IsEmpty());
}

// Only files that a write's own naming makes, regular and of this user, are
// taken for leftovers of a write cut short.
TEST_F(BlocklistWriter, RemovesOnlyItsOwnLeftovers) {
  put("list\n");
  struct Entry {
    std::string name;
    char kind;  // 'f' file, 'd' directory, 'l' symbolic link, 'o' file of another user
    bool removed;
  };
  const Entry entries[] = {
      {"www-blocklist0", 'f', true},          {"www-blocklist12345", 'f', true},
      {"www-blocklist4294967295", 'f', true}, {"www-blocklist4294967296", 'f', false},
      {"www-blocklist01", 'f', false},        {"www-blocklist12345678901", 'f', false},
      {"www-blocklist12a", 'f', false},       {"www-blocklist-1", 'f', false},
      {"www-blocklist 1", 'f', false},        {"www-blocklist.1", 'f', false},
      {"xwww-blocklist1", 'f', false},        {"haproxy.cfg", 'f', false},
      {"www-blocklist77", 'd', false},        {"www-blocklist88", 'l', false},
      {"www-blocklist99", 'o', false},
  };
  const bool root = geteuid() == 0;
  for (const Entry& e : entries) {
    const std::string p = dir + "/" + e.name;
    if (e.kind == 'd') {
      fs::create_directory(p);
    } else if (e.kind == 'l') {
      fs::create_symlink(target, p);
    } else if (e.kind != 'o' || root) {
      std::ofstream(p) << "x";
      if (e.kind == 'o') {
        ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
      }
    }
  }
  blocklistWriter w{target, -1};
  std::vector<std::string> want;
  for (const Entry& e : entries) {
    if (e.removed) want.push_back(dir + "/" + e.name);
  }
  EXPECT_THAT(w.removeLeftovers(), ::testing::UnorderedElementsAreArray(want));
  for (const Entry& e : entries) {
    if (e.kind == 'o' && !root) continue;
    EXPECT_EQ(fs::symlink_status(dir + "/" + e.name).type() != fs::file_type::not_found, !e.removed) << e.name;
  }
  EXPECT_EQ(readFile(target), "list\n");
  EXPECT_THAT(w.removeLeftovers(), ::testing::IsEmpty());
  const blocklistWriter elsewhere{dir + "/missing/www-blocklist", -1};
  EXPECT_THAT(elsewhere.removeLeftovers(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace acls
