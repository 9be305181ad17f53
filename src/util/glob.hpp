#pragma once
#include <string_view>

#include "util/error.hpp"

namespace lb {

// The error of a malformed pattern: "syntax error in pattern".
const Error& errBadPattern();

// Whether the whole of `name` matches the shell-style `pattern`: "*" is any
// run of bytes other than "/", "?" one character (UTF-8 rune) other than "/",
// "[...]" a class of runes with ranges ("a-z") and "^" to negate it, and a
// backslash makes the next character literal. The whole pattern is checked
// before matching, so a malformed one is reported whatever the name.
Result<bool> pathMatch(std::string_view pattern, std::string_view name);

}  // namespace lb
