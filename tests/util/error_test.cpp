/*
 * Tests lb::Error. wrap() prefixes text and keeps a cause chain that is() can follow back to the
 * original error. wrapText() keeps only the joined text. The kind and HTTP status survive both
 * forms of wrapping unless a wrapper names its own kind.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(Error, WrapKeepsCauseAndIdentity) {
  const lb::Error sentinel("txn failed: value modified since read");
  // Two levels of wrapping show that is() follows the chain past the nearest cause. cause()
  // returns only the immediate inner error.
  const lb::Error wrapped = lb::Error::wrap("outer", lb::Error::wrap("inner", sentinel));
  EXPECT_EQ(wrapped.text(), "outer: inner: txn failed: value modified since read");
  EXPECT_TRUE(wrapped.is(sentinel));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "inner: txn failed: value modified since read");
}

TEST(Error, WrapTextKeepsOnlyTheText) {
  const lb::Error sentinel("boom");
  const lb::Error flat = lb::Error::wrapText("update be", sentinel);
  EXPECT_EQ(flat.text(), "update be: boom");
  // The text still contains "boom", but is() fails because the flat error holds no cause.
  EXPECT_FALSE(flat.is(sentinel));
  EXPECT_EQ(flat.cause(), nullptr);
}

// The kind chosen where a failure is made holds through every prefix, and a
// layer that knows better may name it.
TEST(Error, KindHoldsThroughEveryWrapping) {
  using lb::ErrorKind;
  // The status travels as an optional. Errors without one report std::nullopt.
  const lb::Error answer = lb::Error::httpStatus("404 Not Found", 404);
  const struct {
    lb::Error e;
    ErrorKind kind;
    std::optional<long> status;
  } cases[] = {
      {lb::Error("plain"), ErrorKind::Other, std::nullopt},
      {lb::Error::wrap("a", lb::Error::wrap("b", answer)), ErrorKind::HttpStatus, 404},
      {lb::Error::wrapText("a", answer), ErrorKind::HttpStatus, 404},
      {lb::Error::wrap("a", lb::Error("refused", ErrorKind::Unreachable)), ErrorKind::Unreachable, std::nullopt},
      {lb::Error::wrap("unmarshal", lb::Error("bad"), ErrorKind::Malformed), ErrorKind::Malformed, std::nullopt},
      {lb::Error::wrap("mv", lb::Error("sync", ErrorKind::FileSystem), ErrorKind::FileNotDurable),
       ErrorKind::FileNotDurable, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.text());
    EXPECT_EQ(c.e.kind(), c.kind);
    EXPECT_EQ(c.e.httpStatus(), c.status);
  }
}

TEST(Error, IdentityIsNotEqualText) {
  const lb::Error a("same"), b("same");
  // is() compares identity, not text: two errors built separately with equal text differ, while a
  // copy shares its source's identity.
  EXPECT_FALSE(a.is(b));
  const lb::Error copy = a;
  EXPECT_TRUE(copy.is(a));
}

}  // namespace
