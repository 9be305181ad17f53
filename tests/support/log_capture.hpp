#pragma once
// A logger whose records land in memory, for tests that check what was logged
// or wait until something has been. A fatal record throws FatalExit instead
// of ending the test process.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "logutil/logger.hpp"

namespace testsupport {

struct FatalExit : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class LogCapture {
 public:
  LogCapture();
  const logutil::Logger& logger() const { return logger_; }

  std::vector<std::string> lines() const;
  // The records whose "msg" is exactly msg.
  std::vector<std::string> withMessage(const std::string& msg) const;
  size_t count(const std::string& msg) const { return withMessage(msg).size(); }
  // Waits until pred(lines) holds; false after the timeout.
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until at least n records carry message msg.
  bool waitForCount(const std::string& msg, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void clear();
  // Reads `value` under the capture's lock: what another thread wrote before
  // a record that is here is seen, and what it writes after its next record
  // comes after this read.
  template <class T>
  T read(const T& value) const {
    std::lock_guard lock(mu_);
    return value;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  logutil::Logger logger_;
};

// The record without its "ts" and "caller" members and without a trailing
// "stacktrace", so that tests can compare the rest byte for byte.
std::string stable(const std::string& record);

}  // namespace testsupport
