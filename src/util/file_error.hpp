#pragma once
// The error of a failed file call.

#include <string_view>

#include "util/error.hpp"

namespace lb {

// How the system's reason for errno reads in a file error.
enum class ErrnoReason {
  // As strerror gives it: "No such file or directory".
  asGiven,
  // In lower case, as it reads in the middle of a wrapped error text: "no
  // such file or directory"; "errno N" for a number the system has no text for.
  midSentence,
};

// "<op> <path>: <reason>", of kind FileSystem.
Error fileError(std::string_view op, std::string_view path, int err, ErrnoReason reason = ErrnoReason::asGiven);

}  // namespace lb
