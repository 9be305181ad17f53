#include "util/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Error, WrapKeepsCauseAndIdentity) {
  const lb::Error sentinel("txn failed: value modified since read");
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
  EXPECT_FALSE(flat.is(sentinel));
  EXPECT_EQ(flat.cause(), nullptr);
}

TEST(Error, IdentityIsNotEqualText) {
  const lb::Error a("same"), b("same");
  EXPECT_FALSE(a.is(b));
  const lb::Error copy = a;
  EXPECT_TRUE(copy.is(a));
}

}  // namespace
