/*
 * Asks the kernel through prctl to mark the process not dumpable, and reports a failure with
 * errno's text.
 */
#include "util/core_dumps.hpp"

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

namespace lb {

Result<> forbidCoreDumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return fail(std::string("cannot forbid core dumps: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace lb
