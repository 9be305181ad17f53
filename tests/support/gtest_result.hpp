#pragma once
// GoogleTest's side of the support core, whose failures are lb::Result
// values: a failed one becomes a test failure that names its error.

#include <gtest/gtest.h>

#include <ostream>

#include "util/error.hpp"

namespace testsupport {

// Success, or a failure carrying the error's text: ASSERT_TRUE(succeeded(r)).
template <class T>
::testing::AssertionResult succeeded(const lb::Result<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().text();
}

// The value, or T{} after a test failure naming the error: a server that did
// not start comes back as nullptr, which the test then asserts on.
template <class T>
T valueOrFail(lb::Result<T> r) {
  if (r) return std::move(*r);
  ADD_FAILURE() << r.error().text();
  return T{};
}

}  // namespace testsupport

namespace lb {

// How an expectation on a Result prints it, as its value or its error.
template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r) {
    *os << "error: " << r.error().text();
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << ::testing::PrintToString(*r);
  }
}

}  // namespace lb
