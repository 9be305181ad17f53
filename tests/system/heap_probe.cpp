// Linked into a copy of the daemon in sanitizer builds, for the memory check
// of the load test. There the resident set does not show what the daemon
// keeps: AddressSanitizer holds freed blocks in its quarantine (up to 256 MiB,
// growing with every free until it is full), and both sanitizers add shadow
// memory as new addresses are touched. Their allocators count the bytes the
// program has allocated and not yet freed, and that count is what this probe
// reports, along with a LeakSanitizer check of the running process.
//
// With LBSYNCD_HEAP_PROBE=PATH in the environment, a thread listens on the
// Unix socket PATH and answers each connection's one-line question:
//   "heap"   the live heap in bytes
//   "leaks"  1 when LeakSanitizer finds leaked blocks (its report goes to
//            standard error, as at exit), 0 when it finds none, -1 when the
//            build has no LeakSanitizer
// The daemon itself is unchanged: it never sees the probe.

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern "C" {
// Both sanitizers' runtimes have this; LeakSanitizer comes with
// AddressSanitizer only, hence the weak reference.
size_t __sanitizer_get_current_allocated_bytes();
__attribute__((weak)) int __lsan_do_recoverable_leak_check();
}

namespace {

long answer(const char* question) {
  if (std::strncmp(question, "heap", 4) == 0) return static_cast<long>(__sanitizer_get_current_allocated_bytes());
  if (std::strncmp(question, "leaks", 5) == 0) {
    return __lsan_do_recoverable_leak_check != nullptr ? (__lsan_do_recoverable_leak_check() != 0 ? 1 : 0) : -1;
  }
  return -2;
}

void serve(int listener) {
  for (;;) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    char question[16] = {};
    const ssize_t n = ::read(conn, question, sizeof question - 1);
    if (n > 0) {
      char reply[32];
      const int len = std::snprintf(reply, sizeof reply, "%ld\n", answer(question));
      (void)!::write(conn, reply, static_cast<size_t>(len));
    }
    ::close(conn);
  }
}

bool start() {
  const char* path = std::getenv("LBSYNCD_HEAP_PROBE");
  if (path == nullptr || *path == '\0') return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0) {
    std::perror("heap probe");
    return false;
  }
  // The daemon blocks its stop signals in every thread it starts and takes
  // them with sigwaitinfo; this thread, started before main, must not take
  // them either.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread(serve, listener).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return true;
}

[[maybe_unused]] const bool started = start();

}  // namespace
