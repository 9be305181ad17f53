#pragma once
// Free TCP ports on 127.0.0.1, for servers a test or benchmark is about to
// start in another process, which cannot take over a bound socket.

#include <cstddef>
#include <vector>

namespace testsupport {

// `count` different ports that the kernel handed out for port 0 a moment
// ago. Every socket stays bound until all are chosen, so no port comes twice
// in one call. A failing socket call aborts the process with its cause:
// without loopback ports no server can be started at all.
std::vector<int> freePorts(std::size_t count);

inline int freePort() { return freePorts(1).front(); }

}  // namespace testsupport
