#include "logutil/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "logutil/context_logger.hpp"

// Allocation is taken over for this test binary, so that a test can make
// every allocation fail for a while (the library's delete frees with free).
namespace {
std::atomic<bool> failAllocations{false};
}  // namespace

void* operator new(std::size_t size) {
  if (failAllocations.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

namespace logutil {
namespace {

// A logger whose records land in `lines` and whose time is `now`.
struct Captured {
  std::vector<std::string> lines;
  double now = 1700000000.5;
  int exits = 0;
  Logger log = *newProductionLogger({
      .sink = [this](std::string_view r) { lines.emplace_back(r); },
      .clock = [this] { return now; },
      .exit = [this] { ++exits; },
  });
};

std::string callerAt(int line) { return "logutil/logger_test.cpp:" + std::to_string(line); }

TEST(Logger, RecordMembersInOrder) {
  Captured c;
  const Logger l = c.log.with({String("a", "x")}).with({Int("b", -7), String("c", "y")});
  l.info("hello", {String("k", "v"), Int("n", 3)});
  const int line = __LINE__ - 1;  // the logging call above
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0], R"({"level":"info","ts":1700000000.5,"caller":")" + callerAt(line) +
                            R"(","msg":"hello","a":"x","b":-7,"c":"y","k":"v","n":3})" + "\n");
  // Deriving from the parent again does not pick up the child's fields.
  c.log.warn("second");
  const int line2 = __LINE__ - 1;
  EXPECT_EQ(c.lines[1],
            R"({"level":"warn","ts":1700000000.5,"caller":")" + callerAt(line2) + R"(","msg":"second"})" + "\n");
}

TEST(Logger, FieldKinds) {
  Captured c;
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1500));
  c.log.info("m", {ByteString("bs", "k\xff"), Strings("none", {}), Strings("list", {"a", "b\"c"}), Time("t", t),
                   Err(lb::Error("dial: refused"))});
  ASSERT_EQ(c.lines.size(), 1u);
  const std::string& r = c.lines[0];
  const std::string want = R"(,"bs":"k\ufffd","none":[],"list":["a","b\"c"],"t":1.5,"error":"dial: refused"})";
  EXPECT_EQ(r.substr(r.size() - want.size() - 1), want + "\n");
}

TEST(Logger, StringEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain / <&> ' ~", "plain / <&> ' ~"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string("\x00\x01\x08\x0c\x1b\x1f", 6), R"(\u0000\u0001\u0008\u000c\u001b\u001f)"},
      {"\x7f", "\x7f"},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"a\xff"
       "b",
       R"(a\ufffdb)"},
      {"\xe2\x82", R"(\ufffd\ufffd)"},            // truncated sequence: each byte
      {"\xc0\xaf", R"(\ufffd\ufffd)"},            // overlong
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},  // surrogate
  };
  for (const auto& [in, want] : cases) {
    Captured c;
    c.log.info(in, {String(in, in)});
    ASSERT_EQ(c.lines.size(), 1u);
    const std::string tail = R"("msg":")" + want + R"(",")" + want + R"(":")" + want + "\"}\n";
    EXPECT_TRUE(c.lines[0].ends_with(tail)) << c.lines[0] << " want tail " << tail;
  }
}

TEST(Logger, TimeIsShortestPlainDecimal) {
  const std::pair<double, std::string> cases[] = {
      {1700000000.5, "1700000000.5"},   {1700000000.123456789, "1700000000.1234567"},
      {1700000000.0, "1700000000"},     {0.000001, "0.000001"},
      {1e21, "1000000000000000000000"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [now, want] : cases) {
    Captured c;
    c.now = now;
    c.log.info("m");
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_TRUE(c.lines[0].starts_with(R"({"level":"info","ts":)" + want + R"(,"caller")")) << c.lines[0];
  }
}

TEST(Logger, StacktraceOnlyFromErrorUp) {
  Captured c;
  const Logger l = c.log.with({String("a", "x")});
  l.info("i", {Int("n", 1)});
  l.warn("w", {Int("n", 1)});
  l.error("e", {Int("n", 1)});
  l.log(Level::Fatal, "f", {Int("n", 1)}, std::source_location::current());
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_TRUE(c.lines[0].ends_with(R"(,"n":1})"
                                   "\n"));
  EXPECT_TRUE(c.lines[1].ends_with(R"(,"n":1})"
                                   "\n"));
  for (const std::string& r : {c.lines[2], c.lines[3]}) {
    const size_t at = r.find(R"(,"n":1,"stacktrace":")");
    ASSERT_NE(at, std::string::npos) << r;
    EXPECT_TRUE(r.ends_with("\"}\n"));
    EXPECT_GT(r.size() - at, 30u) << "empty stack trace: " << r;
    EXPECT_EQ(r.find('\n'), r.size() - 1) << "raw line feed inside the record";
  }
  EXPECT_TRUE(c.lines[2].starts_with(R"({"level":"error",)"));
  EXPECT_TRUE(c.lines[3].starts_with(R"({"level":"fatal",)"));
  EXPECT_EQ(c.exits, 1);
}

size_t count(const std::vector<std::string>& lines, std::string_view msg) {
  const std::string needle = R"("msg":")" + std::string(msg) + '"';
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
}

TEST(Sampling, FirstHundredThenEveryHundredthPerSecond) {
  Captured c;
  c.now = 1000.0;
  for (int i = 0; i < 250; ++i) c.log.info("m");  // records 1-100 and 200
  EXPECT_EQ(count(c.lines, "m"), 101u);
  c.now = 1000.999;
  for (int i = 0; i < 50; ++i) c.log.info("m");  // 251-300: only 300
  EXPECT_EQ(count(c.lines, "m"), 102u);
  c.now = 1001.0;  // the window opened at 1000.0 has run out
  for (int i = 0; i < 150; ++i) c.log.info("m");
  EXPECT_EQ(count(c.lines, "m"), 202u);
}

TEST(Sampling, CountsPerLevelAndMessage) {
  Captured c;
  c.now = 1000.0;
  for (int i = 0; i < 150; ++i) {
    c.log.info("m");
    c.log.warn("m");
    c.log.error("m");
    c.log.info("other");
  }
  EXPECT_EQ(c.lines.size(), 400u);
}

TEST(Sampling, MessagesInOneSlotShareACount) {
  // FNV-1a 32 of both is 0x...0e6, so both fall in slot 230 of 4096.
  Captured c;
  c.now = 1000.0;
  for (int i = 0; i < 100; ++i) c.log.info("msg 318");
  for (int i = 0; i < 100; ++i) c.log.info("msg 400");
  EXPECT_EQ(count(c.lines, "msg 318"), 100u);
  EXPECT_EQ(count(c.lines, "msg 400"), 1u);  // the slot's 200th record
}

TEST(Fatal, WrittenAndExitsEvenBeyondTheSamplingBudget) {
  Captured c;
  c.now = 1000.0;
  for (int i = 0; i < 150; ++i) c.log.log(Level::Fatal, "f", {}, std::source_location::current());
  EXPECT_EQ(count(c.lines, "f"), 150u);
  EXPECT_EQ(c.exits, 150);
}

TEST(FatalDeathTest, ExitsWithStatusOne) {
  EXPECT_EXIT(
      newProductionLogger()->fatal("boom", {String("k", "v")}), testing::ExitedWithCode(1),
      R"(^\{"level":"fatal","ts":[0-9.]+,"caller":"logutil/logger_test.cpp:[0-9]+","msg":"boom","k":"v","stacktrace":".+"\}
$)");
  // The default sink and exit, after a sampling burst of the same message at error level.
  EXPECT_EXIT(
      {
        const Logger l = *newProductionLogger({.sink = [](std::string_view) {}});
        for (int i = 0; i < 150; ++i) l.error("boom");
        l.fatal("boom");
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EXIT(nopLogger().fatal("quiet"), testing::ExitedWithCode(1), "^$");
  // An exit hook that returns does not resume the caller of fatal().
  EXPECT_EXIT(
      {
        newProductionLogger({.exit = [] {}})->fatal("boom");
        std::fputs("resumed", stderr);
        std::exit(0);
      },
      testing::ExitedWithCode(1), "boom");
}

TEST(MessageLogger, TextIsTheMessageAndCallerIsTheCall) {
  Captured c;
  const MessageLogger m(c.log);
  m.info("starting up");
  const int line = __LINE__ - 1;  // the logging call above
  m.warn(lb::Error::wrap("watch", lb::Error("stream ended")));
  const int line2 = __LINE__ - 1;
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0],
            R"({"level":"info","ts":1700000000.5,"caller":")" + callerAt(line) + R"(","msg":"starting up"})" + "\n");
  EXPECT_EQ(c.lines[1], R"({"level":"warn","ts":1700000000.5,"caller":")" + callerAt(line2) +
                            R"(","msg":"watch: stream ended"})" + "\n");
}

TEST(ContextLogger, CarriesTheLoggerOrFallsBackToNop) {
  Captured c;
  loggerFromContext(lb::background()).with({String("a", "b")}).error("nothing");
  const lb::Context ctx = withLogger(lb::background(), c.log.with({String("req", "1")}));
  loggerFromContext(ctx).info("m");
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_TRUE(c.lines[0].ends_with(R"("msg":"m","req":"1"})"
                                   "\n"));
}

// Two threads logging at once through the default sink: every line is one
// whole record. The records are long so that a torn write would show.
TEST(Concurrency, TwoThreadsGiveWholeLines) {
  char path[] = "/tmp/logutil_test.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);

  const Logger l = *newProductionLogger();
  constexpr int kPerThread = 50;  // within the sampling budget of one message
  const auto run = [&](char fill) {
    const std::string big(100000, fill);
    for (int i = 0; i < kPerThread; ++i) l.info("m", {String("v", big)});
  };
  std::thread a(run, 'a');
  std::thread b(run, 'b');
  a.join();
  b.join();

  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::string line;
  int records = 0;
  while (std::getline(in, line)) {
    ++records;
    const size_t v = line.find(R"("v":")");
    ASSERT_NE(v, std::string::npos);
    const char fill = line[v + 5];
    EXPECT_EQ(line.substr(v), R"("v":")" + std::string(100000, fill) + R"("})");
  }
  unlink(path);
  EXPECT_EQ(records, 2 * kPerThread);
}

// Under journald each record starts with its syslog priority, which the
// journal takes and strips; anywhere else, and when JOURNAL_STREAM names
// another file than standard error, the records stay as they are.
TEST(Journal, PriorityPrefixOnlyOnTheJournalStream) {
  char path[] = "/tmp/logutil_test.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  const struct {
    const char* stream;
    std::string want;
  } cases[] = {
      {self.c_str(), "<6>{<4>{<3>{"},
      {other.c_str(), "{{{"},
      {"", "{{{"},
      {nullptr, "{{{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream == nullptr ? "unset" : c.stream);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    if (c.stream != nullptr) {
      setenv("JOURNAL_STREAM", c.stream, 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    const Logger l = *newProductionLogger();
    l.info("i");
    l.warn("w");
    l.error("e");
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::ifstream in(path);
    std::string starts;
    for (std::string line; std::getline(in, line);) starts += line.substr(0, line.find('{') + 1);
    EXPECT_EQ(starts, c.want);
  }
  unsetenv("JOURNAL_STREAM");
  close(fd);
  unlink(path);
}

// Nothing a record meets unwinds into the caller: the record is dropped, a
// fatal one still ends the process, and the next record is whole.
TEST(NeverThrows, SinkOrClockThatThrows) {
  enum class Fault { none, sinkThrows, sinkOutOfMemory, clockThrows };
  Fault fault = Fault::none;
  std::vector<std::string> lines;
  int exits = 0;
  const Logger l = *newProductionLogger({
      .sink =
          [&](std::string_view r) {
            if (fault == Fault::sinkThrows) throw std::runtime_error("sink");
            if (fault == Fault::sinkOutOfMemory) throw std::bad_alloc();
            lines.emplace_back(r);
          },
      .clock =
          [&] {
            if (fault == Fault::clockThrows) throw std::runtime_error("clock");
            return 1.0;
          },
      .exit = [&] { ++exits; },
  });
  for (const Fault f : {Fault::sinkThrows, Fault::sinkOutOfMemory, Fault::clockThrows}) {
    fault = f;
    EXPECT_NO_THROW(l.info("dropped", {String("k", "v")}));
    EXPECT_NO_THROW(l.error("dropped"));
    EXPECT_NO_THROW(l.with({Int("n", 1)}).warn("dropped"));
    EXPECT_NO_THROW(MessageLogger(l).warn("dropped"));
    EXPECT_NO_THROW(l.log(Level::Fatal, "dropped", {}, std::source_location::current()));
  }
  EXPECT_EQ(exits, 3);
  // The exit hook's own exception is the one that passes: it is how a test ends a thread in place of the process.
  const Logger ending = *newProductionLogger({
      .sink = [](std::string_view) { throw std::runtime_error("sink"); },
      .exit = [] { throw std::logic_error("exit"); },
  });
  EXPECT_THROW(ending.log(Level::Fatal, "f", {}, std::source_location::current()), std::logic_error);
  fault = Fault::none;
  l.info("kept");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], R"({"level":"info","ts":1,"caller":")" + callerAt(__LINE__ - 2) +
                          R"(","msg":"kept"})"
                          "\n");
}

// Memory that runs out while a field, a logger's fields or a record are made
// costs the record, never the caller.
TEST(NeverThrows, AllocationThatFails) {
  Captured c;
  // Texts too long for a string's own room, so that what holds them must allocate.
  const std::string large(10000, 'm');
  const std::string value(100, 'v');
  failAllocations = true;
  c.log.info(large);
  const Field field = String("k", value);
  // Fields small enough to be made, which with() cannot join.
  const Logger derived = c.log.with({Int("n", 1), String("k", "v"), Int("m", 2)});
  const Logger derivedOfMade = c.log.with({});
  failAllocations = false;

  EXPECT_FALSE(field.made());
  c.log.info("dropped", {field});
  derived.info("dropped");
  derived.with({Int("m", 2)}).info("dropped");
  derivedOfMade.info("kept");
  c.log.info("kept", {String("k", "v")});
  EXPECT_EQ(count(c.lines, "dropped"), 0U);
  EXPECT_EQ(count(c.lines, large), 0U);
  ASSERT_EQ(c.lines.size(), 2U);
  EXPECT_NE(c.lines[1].find(R"("msg":"kept","k":"v"})"), std::string::npos);
}

}  // namespace
}  // namespace logutil
