#pragma once
// Keeps the daemon's secrets (the etcd password, the TLS key, the Data
// Plane API's password) out of core files and away from other processes of
// the same user.

#include "util/error.hpp"

namespace lb {

// Marks the process as not dumpable: no core file is written for it, and
// other processes of its user can neither attach to it nor read its memory
// through /proc. Call it once at start, before any secret is read.
Result<> forbidCoreDumps();

}  // namespace lb
