#pragma once
// TCP ports on 127.0.0.1: a listening socket for a server in this process,
// and free ports for servers a test or benchmark is about to start in
// another process, which cannot take over a bound socket.

#include <cstddef>
#include <vector>

#include "util/error.hpp"

namespace testsupport {

// `count` different ports that the kernel handed out for port 0 a moment
// ago. Every socket stays bound until all are chosen, so no port comes twice
// in one call. A failing socket call aborts the process with its cause:
// without loopback ports no server can be started at all.
std::vector<int> freePorts(std::size_t count);

inline int freePort() { return freePorts(1).front(); }

// A socket that listens on 127.0.0.1:port, or on a port the kernel chooses
// for 0: the server that takes it has its port with no race for it. The
// caller owns fd. SO_REUSEADDR lets a server listen again on its port
// while the connections of its last run are in TIME_WAIT.
struct Listener {
  int fd = -1;
  int port = 0;
};
lb::Result<Listener> listenOnLoopback(int port = 0, int backlog = 128);

}  // namespace testsupport
