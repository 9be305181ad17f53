#include "util/replace_file.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// fsync is taken over for this test binary so that the tests can see what is
// flushed when, and make a flush fail.
namespace {
struct syncCall {
  bool isDir;
  std::string targetText;  // what the target held at that moment
};
std::vector<syncCall> syncCalls;
std::string watchedTarget;
int failFileSync = 0;  // errno for a flush of a regular file, or 0
int failDirSync = 0;   // errno for a flush of a directory, or 0

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

extern "C" int fsync(int fd) {
  static const auto realFsync = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  fstat(fd, &st);
  const bool isDir = S_ISDIR(st.st_mode);
  if (!watchedTarget.empty()) syncCalls.push_back({isDir, slurp(watchedTarget)});
  if (const int err = isDir ? failDirSync : failFileSync; err != 0) {
    errno = err;
    return -1;
  }
  return realFsync(fd);
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/util-replace-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    target = dir + "/state";
    watchedTarget = target;
    syncCalls.clear();
    failFileSync = failDirSync = 0;
  }
  void TearDown() override {
    watchedTarget.clear();
    failFileSync = failDirSync = 0;
    fs::remove_all(dir);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }

  std::string dir;
  std::string target;
};

TEST_F(ReplaceFile, FlushesTheFileBeforeTheRenameAndTheDirectoryAfterItUnlessTold) {
  std::ofstream(target) << "old\n";
  ASSERT_TRUE(lb::replaceFile(target, "new\n"));
  EXPECT_EQ(slurp(target), "new\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(names(), ElementsAre("state"));
  ASSERT_EQ(syncCalls.size(), 2U);
  EXPECT_FALSE(syncCalls[0].isDir);
  EXPECT_EQ(syncCalls[0].targetText, "old\n");
  EXPECT_TRUE(syncCalls[1].isDir);
  EXPECT_EQ(syncCalls[1].targetText, "new\n");

  // Without the flushes, the replacement is the same for any reader.
  lb::ReplaceOptions unflushed;
  unflushed.flush = false;
  ASSERT_TRUE(lb::replaceFile(target, "newer\n", unflushed));
  EXPECT_EQ(slurp(target), "newer\n");
  EXPECT_EQ(syncCalls.size(), 2U);
  EXPECT_THAT(names(), ElementsAre("state"));
}

// Each failing step with the default wording: its kind, what the target
// holds after it, and no temporary file left behind.
TEST_F(ReplaceFile, FailedStepsAndTheirKinds) {
  const std::string temp = dir + "/state\\.new-[0-9a-f]{16}";
  std::ofstream(target) << "old\n";

  failFileSync = EIO;
  auto r = lb::replaceFile(target, "new\n");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), MatchesRegex("sync " + temp + ": Input/output error"));
  EXPECT_EQ(r.error().kind(), lb::ErrorKind::FileSystem);
  EXPECT_EQ(slurp(target), "old\n");
  EXPECT_THAT(names(), ElementsAre("state"));

  failFileSync = 0;
  failDirSync = EIO;
  r = lb::replaceFile(target, "new\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sync " + dir + "/: Input/output error");
  EXPECT_EQ(r.error().kind(), lb::ErrorKind::FileNotDurable);
  EXPECT_EQ(slurp(target), "new\n");  // in place, but not known to survive a crash
  EXPECT_THAT(names(), ElementsAre("state"));

  failDirSync = 0;
  fs::remove(target);
  fs::create_directory(target);
  r = lb::replaceFile(target, "new\n");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), MatchesRegex("rename " + temp + " " + target + ": Is a directory"));
  EXPECT_EQ(r.error().kind(), lb::ErrorKind::FileSystem);
  EXPECT_THAT(names(), ElementsAre("state"));
}

// A caller's own names and words: the names are tried until one is free,
// and every failure reaches describe with its step and kind.
TEST_F(ReplaceFile, CallersNamesAndWords) {
  std::ofstream(dir + "/taken") << "someone else's\n";
  std::vector<std::string> tried;
  lb::ReplaceOptions options;
  options.temporaryName = [&]() -> lb::Result<std::string> {
    tried.push_back(dir + (tried.empty() ? "/taken" : "/free"));
    return tried.back();
  };
  options.describe = [](const lb::ReplaceFailure& f) {
    return lb::Error("step " + std::to_string(static_cast<int>(f.step)) + " " + f.file, f.kind);
  };
  ASSERT_TRUE(lb::replaceFile(target, "new\n", options));
  EXPECT_THAT(tried, ElementsAre(dir + "/taken", dir + "/free"));
  EXPECT_EQ(slurp(dir + "/taken"), "someone else's\n");
  EXPECT_EQ(slurp(target), "new\n");

  options.attempts = 1;
  tried.clear();
  const auto r = lb::replaceFile(target, "new\n", options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "step 0 " + dir + "/taken");
  EXPECT_EQ(r.error().kind(), lb::ErrorKind::FileSystem);

  options.temporaryName = [] { return lb::Result<std::string>(lb::fail("no name")); };
  const auto unnamed = lb::replaceFile(target, "new\n", options);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().text(), "no name");
}

}  // namespace
