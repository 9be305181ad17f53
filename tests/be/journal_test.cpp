// The record of open Data Plane transactions: its file, what it refuses to
// read, and the aborts at start of what an earlier run left.

#include "be/txn_journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dataplane-emulator/emulator.hpp"
#include "support/files.hpp"
#include "support/gtest_result.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace be {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using testsupport::readFile;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

class Journal : public ::testing::Test {
 protected:
  void put(const std::string& text) const { std::ofstream(journal.path(), std::ios::binary) << text; }

  testsupport::TempDir dir{"lbsyncd-journal"};
  TxnJournal journal{dir.path()};
};

TEST_F(Journal, KeepsTheOpenIdsInAFileOfItsOwn) {
  EXPECT_EQ(journal.path(), dir.path() + "/open-transactions");
  ASSERT_TRUE(journal.add("a1"));
  ASSERT_TRUE(journal.add("b-2"));
  ASSERT_TRUE(journal.add("a1"));
  EXPECT_EQ(readFile(journal.path()), "lbsyncd open transactions\na1\nb-2\n");
  struct stat st {};
  ASSERT_EQ(stat(journal.path().c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0600 & ~mask);

  // A later run reads what this one left.
  TxnJournal next(dir.path());
  EXPECT_THAT(next.load().value_or(std::vector<std::string>{"?"}), ElementsAre("a1", "b-2"));
  ASSERT_TRUE(next.remove("a1"));
  ASSERT_TRUE(next.remove("unknown"));
  EXPECT_EQ(readFile(next.path()), "lbsyncd open transactions\nb-2\n");
  ASSERT_TRUE(next.remove("b-2"));
  EXPECT_FALSE(fs::exists(next.path()));
  EXPECT_TRUE(fs::is_empty(dir.path())) << "no temporary file left";
  EXPECT_THAT(next.load().value_or(std::vector<std::string>{"?"}), IsEmpty());

  // An id that could not be read back as one is not written.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a b", "a\nb", std::string(129, 'x')}) {
    const auto r = journal.add(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().text(), HasSubstr("not an id that can be kept"));
  }
}

TEST_F(Journal, WithoutADirectoryNothingIsKept) {
  EXPECT_EQ(TxnJournal::stateDirectory(nullptr), "");
  EXPECT_EQ(TxnJournal::stateDirectory("/var/lib/lbsyncd"), "/var/lib/lbsyncd");
  EXPECT_EQ(TxnJournal::stateDirectory("/var/lib/a:/var/lib/b"), "/var/lib/a");
  TxnJournal none("");
  EXPECT_FALSE(none.keeps());
  EXPECT_TRUE(none.add("a1"));
  EXPECT_TRUE(none.remove("a1"));
  EXPECT_THAT(none.load().value_or(std::vector<std::string>{"?"}), IsEmpty());
}

// A file it did not write whole is refused whole: nothing of it is acted on.
TEST_F(Journal, RefusesATornOrForeignFile) {
  const std::string header = "lbsyncd open transactions\n";
  std::string many = header;
  for (int i = 0; i < 65; ++i) many += "t" + std::to_string(i) + "\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", "not a record of open transactions"},
      {"lbsyncd open transactions", "not a record of open transactions"},
      {"a1\n", "not a record of open transactions"},
      {header + "a1\nb2", "cut short (its last line has no line feed)"},
      {header + "a1\n\n", R"(line 3 is no transaction id: "")"},
      {header + "a 1\n", R"(line 2 is no transaction id: "a 1")"},
      {header + "..\n", R"(line 2 is no transaction id: "..")"},
      {header + "a1\r\n", R"(line 2 is no transaction id: "a1\r")"},
      {many, "more than 64 transactions"},
      {header + std::string(70000, 'x') + "\n", "larger than 65536 bytes"},
  };
  for (const auto& [text, reason] : cases) {
    put(text);
    const auto ids = journal.load();
    ASSERT_FALSE(ids) << text.substr(0, 80);
    EXPECT_EQ(ids.error().text(), journal.path() + ": " + reason);
  }
  // Neither a link nor a directory is read.
  fs::remove(journal.path());
  fs::create_symlink("/etc/passwd", journal.path());
  EXPECT_THAT(journal.load().error().text(), HasSubstr("Too many levels of symbolic links"));
  fs::remove(journal.path());
  fs::create_directory(journal.path());
  EXPECT_THAT(journal.load().error().text(), HasSubstr("not a regular file"));
  fs::remove(journal.path());

  // The next change replaces a refused file.
  put("foreign\n");
  ASSERT_FALSE(journal.load());
  ASSERT_TRUE(journal.add("a1"));
  EXPECT_EQ(readFile(journal.path()), header + "a1\n");
}

// Another process's journal in the same directory would abort this one's
// live transactions as left by a crash: one holder at a time, whichever
// path leads to the directory.
TEST_F(Journal, OneHolderOfTheDirectoryAtATime) {
  const testsupport::TempDir links("lbsyncd-links");
  const std::string link = links.path() + "/state";
  fs::create_directory_symlink(dir.path(), link);
  {
    TxnJournal first(dir.path());
    ASSERT_TRUE(first.lockDirectory());
    ASSERT_TRUE(first.lockDirectory()) << "taking it again changes nothing";
    TxnJournal other(dir.path());
    TxnJournal throughLink(link);
    for (TxnJournal* j : {&other, &throughLink}) {
      const auto locked = j->lockDirectory();
      ASSERT_FALSE(locked);
      EXPECT_EQ(locked.error().text(),
                "state directory " + (j == &other ? dir.path() : link) + " is in use by another lbsyncd");
    }
  }
  // The lock goes with its journal. The next holder removes what writes cut
  // short by a kill left, and only that.
  const std::vector<std::string> names = {"open-transactions.new-0123456789abcdef",
                                          "open-transactions.new-0123456789ABCDEF", "open-transactions.new-12",
                                          "open-transactions.new", "other.new-0123456789abcdef"};
  for (const std::string& name : names) std::ofstream(dir.path() + "/" + name) << "x";
  TxnJournal next(link);
  EXPECT_TRUE(next.lockDirectory());
  EXPECT_THAT(entries(dir.path()),
              UnorderedElementsAre("open-transactions.new-0123456789ABCDEF", "open-transactions.new-12",
                                   "open-transactions.new", "other.new-0123456789abcdef"));

  TxnJournal missing(dir.path() + "/none");
  EXPECT_THAT(missing.lockDirectory().error().text(), HasSubstr("No such file or directory"));
  EXPECT_TRUE(TxnJournal("").lockDirectory());
}

// The record is written through a temporary file that this journal made:
// whatever stands at a name someone could foresee is never opened.
TEST_F(Journal, WritesThroughATemporaryFileOfItsOwn) {
  // What stood at the name it once used: a pipe that hung the open for
  // writing, then a hard link whose other file the open truncated.
  const std::string fixedName = journal.path() + ".new";
  ASSERT_EQ(mkfifo(fixedName.c_str(), 0600), 0);
  ASSERT_TRUE(journal.add("a1"));
  EXPECT_TRUE(fs::is_fifo(fixedName));
  fs::remove(fixedName);
  const std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "keep me\n";
  fs::create_hard_link(victim, fixedName);
  ASSERT_TRUE(journal.add("b2"));
  ASSERT_TRUE(journal.remove("a1"));
  EXPECT_EQ(readFile(journal.path()), "lbsyncd open transactions\nb2\n");
  EXPECT_EQ(readFile(victim), "keep me\n");
  EXPECT_THAT(entries(dir.path()), UnorderedElementsAre("open-transactions", "open-transactions.new", "victim"));

  // A write that fails takes its temporary file with it.
  fs::remove(journal.path());
  fs::create_directory(journal.path());
  const auto failed = journal.add("c3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "write " + journal.path() + ": Is a directory");
  EXPECT_THAT(entries(dir.path()), UnorderedElementsAre("open-transactions", "open-transactions.new", "victim"));
}

// What it writes, it reads back at the next start: the oldest ids give way
// once the record is full.
TEST_F(Journal, NeverWritesMoreThanItReadsBack) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < TxnJournal::kMaxIds + 2; ++i) ids.push_back("t" + std::to_string(i));
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto added = journal.add(ids[i]);
    ASSERT_TRUE(added) << added.error().text();
    if (i < TxnJournal::kMaxIds) {
      EXPECT_EQ(*added, std::nullopt) << ids[i];
    } else {
      EXPECT_EQ(*added, ids[i - TxnJournal::kMaxIds]);
    }
  }
  const std::vector<std::string> kept(ids.begin() + 2, ids.end());
  TxnJournal next(dir.path());
  const auto loaded = next.load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_THAT(*loaded, ElementsAreArray(kept));

  // A full record read back makes room the same way.
  EXPECT_EQ(next.add("t0").value_or(std::nullopt), "t2");
  EXPECT_EQ(next.add("t0").value_or(std::nullopt), std::nullopt) << "kept already";
  EXPECT_TRUE(TxnJournal(dir.path()).load());
}

// The aborts at start, against the emulator.
class LeftTransactions : public Journal {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(v);
    }
    ASSERT_TRUE(emu.start());
  }

  std::string begin() {
    httplib::Client http("127.0.0.1", emu.port());
    auto r = http.Post("/v3/services/haproxy/transactions?version=1", "{}", "application/json");
    EXPECT_TRUE(r && r->status == 201);
    const size_t at = r->body.find("\"id\":\"") + 6;
    return r->body.substr(at, r->body.find('"', at) - at);
  }

  dpemu::Emulator emu;
  testsupport::LogCapture log;
  lb::Context ctx;
};

TEST_F(LeftTransactions, AbortsOnlyWhatWasRecordedAndForgetsWhatEnded) {
  const std::string left = begin();
  const std::string others = begin();  // another client's: never recorded
  ASSERT_TRUE(journal.add(left));
  ASSERT_TRUE(journal.add("gone-already"));
  auto dp = dataplane::NewClient(emu.url());
  ASSERT_TRUE(dp);

  emu.clearRequests();
  TxnJournal next(dir.path());
  abortLeftTransactions(ctx, *dp, next, log.logger());
  EXPECT_EQ(emu.openTransactions(), 1u);
  ASSERT_EQ(emu.requests().size(), 2u);
  EXPECT_THAT(emu.requests()[0].path, HasSubstr("/transactions/" + left));
  EXPECT_THAT(emu.requests()[1].path, HasSubstr("/transactions/gone-already"));
  EXPECT_THAT(log.withMessage("aborted a transaction left open by an earlier run"),
              ElementsAre(HasSubstr("\"txid\":\"" + left + "\"")));
  EXPECT_THAT(log.withMessage("transaction left open by an earlier run has ended"),
              ElementsAre(HasSubstr("\"txid\":\"gone-already\"")));
  EXPECT_FALSE(fs::exists(journal.path()));
  (void)others;
}

TEST_F(LeftTransactions, WhatCannotBeAbortedStaysForTheNextStart) {
  const std::string a = begin();
  const std::string b = begin();
  ASSERT_TRUE(journal.add(a));
  ASSERT_TRUE(journal.add(b));

  // The API answers, but not with an end: that one stays, the next is tried.
  ASSERT_TRUE(emu.inject({.method = "DELETE", .pathRegex = ".*/" + a + "/?", .status = 500, .body = "busy"}));
  auto dp = dataplane::NewClient(emu.url());
  ASSERT_TRUE(dp);
  TxnJournal second(dir.path());
  abortLeftTransactions(ctx, *dp, second, log.logger());
  EXPECT_EQ(readFile(journal.path()), "lbsyncd open transactions\n" + a + "\n");
  EXPECT_EQ(log.count("could not abort a transaction left open by an earlier run"), 1u);
  EXPECT_EQ(log.count("aborted a transaction left open by an earlier run"), 1u);

  // No API at all: nothing more is tried, everything stays.
  ASSERT_TRUE(second.add(b));
  emu.stop();
  log.clear();
  TxnJournal third(dir.path());
  abortLeftTransactions(ctx, *dp, third, log.logger());
  EXPECT_EQ(log.count("could not abort a transaction left open by an earlier run"), 1u);
  EXPECT_EQ(readFile(journal.path()), "lbsyncd open transactions\n" + a + "\n" + b + "\n");

  // A file it cannot trust is left alone and reported.
  put("lbsyncd open transactions\nx y\n");
  log.clear();
  TxnJournal fourth(dir.path());
  abortLeftTransactions(ctx, *dp, fourth, log.logger());
  EXPECT_THAT(log.withMessage("ignoring transaction record"), ElementsAre(HasSubstr("is no transaction id")));
}

// Slow answers cannot hold the start past its budget: what was not tried
// stays recorded, and the log says which.
TEST_F(LeftTransactions, TheAbortsAtStartKeepToTheirBudget) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back("slow" + std::to_string(i));
    ASSERT_TRUE(journal.add(ids.back()));
  }
  ASSERT_TRUE(emu.inject({.method = "DELETE",
                          .pathRegex = ".*/transactions/.*",
                          .times = 100,
                          .status = 500,
                          .body = "busy",
                          .delay = std::chrono::milliseconds(300)}));
  auto dp = dataplane::NewClient(emu.url());
  ASSERT_TRUE(dp);
  TxnJournal next(dir.path());
  abortLeftTransactions(ctx, *dp, next, log.logger(), std::chrono::milliseconds(1000));

  // Each failed abort stays recorded too; the record names only the untried.
  EXPECT_LT(emu.requests().size(), ids.size());
  const auto kept = log.withMessage("no time left to abort at start; kept for the next start");
  ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_THAT(kept[0], HasSubstr("\"txids\":[\"slow"));
  EXPECT_THAT(kept[0], Not(HasSubstr("\"slow0\"")));
  EXPECT_THAT(kept[0], HasSubstr("\"slow9\"]"));
  EXPECT_THAT(TxnJournal(dir.path()).load().value_or(std::vector<std::string>{}), ElementsAreArray(ids));
}

}  // namespace
}  // namespace be
