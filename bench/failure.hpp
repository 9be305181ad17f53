#pragma once
// How an end-to-end benchmark gives up: a failure thrown to main, which
// prints it, rather than an exit, so that the processes and directories made
// so far go with the objects that own them.

#include <string>
#include <utility>

#include "util/error.hpp"

namespace bench {

struct Failure {
  std::string what;
};

[[noreturn]] inline void die(const std::string& what) { throw Failure{what}; }

template <class T>
T must(lb::Result<T> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().text());
  return std::move(*r);
}

inline void must(const lb::Result<void>& r, const std::string& what) {
  if (!r) die(what + ": " + r.error().text());
}

}  // namespace bench
