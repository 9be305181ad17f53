/*
 * Turns the errno of a failed file call into a FileSystem error, with the reason either as
 * strerror gives it or lower-cased for the middle of a sentence.
 */
#include "util/file_error.hpp"

#include <cctype>
#include <cstring>
#include <string>

namespace lb {

Error fileError(std::string_view op, std::string_view path, int err, ErrnoReason reason) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  if (reason == ErrnoReason::asGiven) {
    text += std::strerror(err);
  } else {
    const char* desc = strerrordesc_np(err);
    const size_t at = text.size();
    text += desc != nullptr ? desc : "errno " + std::to_string(err);
    // Only the reason's first letter is lowered; the rest keeps its case.
    text[at] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
  }
  return Error(std::move(text), ErrorKind::FileSystem);
}

}  // namespace lb
