/*
 * Tests that KeptRevision stores one revision number in a file and reads it back at the next
 * start, refusing any file it would not have written. The fixture makes a fresh temporary
 * directory for each test and removes it afterwards. Its put, text and inode helpers let a test
 * write, read and identify the file without going through the class. The tests check the exact
 * file text, that keeping the current revision again leaves the same inode, that garbled, linked
 * or special files are refused as Malformed with no current revision, that a failed write leaves
 * current empty, and that removeLeftovers deletes only temporary names of its own form.
 */
#include "util/kept_revision.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lb {
namespace {

namespace fs = std::filesystem;

class KeptRevisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lbsyncd-kept-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place, so after it succeeds tmpl holds the name of the
    // directory it created.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/spec-revision";
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload is used so that a failed removal cannot throw out of teardown.
    fs::remove_all(dir_, ignored);
  }

  void put(const std::string& text) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ino_t inode() const {
    struct stat st {};
    // Yields 0 when stat fails, for example when the file does not exist.
    return ::stat(path_.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(KeptRevisionTest, KeepsWhatTheNextStartReads) {
  KeptRevision kept(path_);
  // A missing file is not an error: load succeeds and holds no revision.
  const auto none = kept.load();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(kept.keep(42));
  // The file is the header line followed by the revision in decimal and one newline.
  EXPECT_EQ(text(), "lbsyncd kept revision\n42\n");
  EXPECT_EQ(kept.current(), 42);
  // The current revision again writes nothing.
  const ino_t first = inode();
  ASSERT_TRUE(kept.keep(42));
  EXPECT_EQ(inode(), first);
  // Any other is written, lower ones too: a store restored from an older
  // backup goes on from its own revision.
  ASSERT_TRUE(kept.keep(9223372036854775807));
  ASSERT_TRUE(kept.keep(7));

  // A second object on the same path stands for the next start; it reads 7, the last revision
  // kept, not the highest.
  KeptRevision next(path_);
  const auto loaded = next.load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, 7);
  EXPECT_EQ(next.current(), 7);
  // Only the file is left behind: no temporary one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A torn, garbled or foreign file is refused whole, never read as a revision.
TEST_F(KeptRevisionTest, RefusesAnyFileThatKeepDoesNotWrite) {
  const std::string h = "lbsyncd kept revision\n";
  // Each case breaks one rule: a missing final newline, a leading zero, zero, a sign, spaces,
  // extra lines, a non-digit, one past the largest int64_t, a misspelled or missing header, or a
  // file longer than kMaxFileSize.
  const std::string cases[] = {
      "",
      h,
      h + "42",
      h + "042\n",
      h + "0\n",
      h + "-1\n",
      h + "+5\n",
      h + " 42\n",
      h + "42 \n",
      h + "42\n\n",
      h + "42\n43\n",
      h + "4x2\n",
      h + "9223372036854775808\n",
      "lbsyncd kept revisio\n42\n",
      "42\n",
      h + std::string(KeptRevision::kMaxFileSize, '1') + "\n",
  };
  for (const std::string& c : cases) {
    put(c);
    KeptRevision kept(path_);
    const auto loaded = kept.load();
    ASSERT_FALSE(loaded) << "read " << *loaded.value_or(-1) << " from \"" << c << "\"";
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Malformed) << loaded.error().text();
    EXPECT_EQ(kept.current(), std::nullopt);
  }
  // What was refused is replaced at the first revision kept.
  KeptRevision kept(path_);
  // The file still holds the last, oversized case from the loop above.
  ASSERT_FALSE(kept.load());
  ASSERT_TRUE(kept.keep(5));
  EXPECT_EQ(text(), h + "5\n");
}

// A link is not followed and a pipe is not waited on.
TEST_F(KeptRevisionTest, RefusesLinksAndSpecialFiles) {
  const std::string target = dir_ + "/elsewhere";
  std::ofstream(target) << "lbsyncd kept revision\n42\n";
  // The link's target would parse, so the refusal is for the link itself.
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  KeptRevision linked(path_);
  EXPECT_FALSE(linked.load());
  EXPECT_EQ(linked.current(), std::nullopt);

  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // With no writer on the pipe, a load that waited for one would hang the test; it must be refused
  // as Malformed instead.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  KeptRevision piped(path_);
  const auto loaded = piped.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Malformed) << loaded.error().text();
}

TEST_F(KeptRevisionTest, AFailedWriteKeepsTheCurrentRevision) {
  // The parent directory does not exist, so the write cannot succeed.
  KeptRevision kept(dir_ + "/missing/spec-revision");
  const auto written = kept.keep(3);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::FileSystem);
  EXPECT_EQ(kept.current(), std::nullopt);
}

TEST_F(KeptRevisionTest, RemovesOnlyItsOwnLeftovers) {
  // A leftover is the path plus ".new-" and 16 lowercase hex digits; the others differ by case,
  // length or base name, or are the file itself.
  const std::string left = path_ + ".new-0123456789abcdef";
  const std::string others[] = {path_ + ".new-0123456789ABCDEF", path_ + ".new-0123",
                                dir_ + "/other.new-0123456789abcdef", path_};
  for (const std::string& f : others) std::ofstream(f) << "x";
  std::ofstream(left) << "x";
  KeptRevision(path_).removeLeftovers();
  EXPECT_FALSE(fs::exists(left));
  for (const std::string& f : others) EXPECT_TRUE(fs::exists(f)) << f;
}

}  // namespace
}  // namespace lb
