/*
 * Builds a production logger whose sink appends each record to an in-memory list and whose exit
 * hook throws FatalExit. Readers copy or scan that list under mu_. The sink notifies changed_
 * after each append, so waitUntil and waitForCount recheck their condition. stable strips the
 * members that differ from run to run.
 */
#include "support/log_capture.hpp"

#include <regex>

namespace testsupport {

LogCapture::LogCapture() {
  logutil::CoreOptions options;
  options.sink = [this](std::string_view record) {
    std::string line(record);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    // Notifying after the lock is released is enough, because a woken waiter rechecks its
    // predicate under mu_.
    changed_.notify_all();
  };
  options.exit = [] { throw FatalExit("fatal record logged"); };
  logger_ = *logutil::newProductionLogger(std::move(options));
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::withMessage(const std::string& msg) const {
  // The closing quote in the needle makes "started" miss a record whose msg is "started twice".
  const std::string needle = "\"msg\":\"" + msg + "\"";
  std::vector<std::string> out;
  for (const std::string& line : lines()) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

bool LogCapture::waitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, so it must not call lines() or any other method of this capture that
  // takes the lock.
  return changed_.wait_for(lock, timeout, [&] { return pred(lines_); });
}

bool LogCapture::waitForCount(const std::string& msg, size_t n, std::chrono::milliseconds timeout) const {
  const std::string needle = "\"msg\":\"" + msg + "\"";
  return waitUntil(
      [&](const std::vector<std::string>& lines) {
        size_t found = 0;
        for (const std::string& line : lines) found += line.find(needle) != std::string::npos;
        return found >= n;
      },
      timeout);
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

std::string stable(const std::string& record) {
  static const std::regex volatileMembers(R"re(,"ts":[0-9.]+,"caller":"[^"]*")re");
  // The greedy match takes everything from the stacktrace member to the final brace, so it removes
  // only a stacktrace that is the last member.
  static const std::regex stacktrace(R"re(,"stacktrace":".*"\}$)re");
  std::string out = std::regex_replace(record, volatileMembers, "");
  return std::regex_replace(out, stacktrace, "}");
}

}  // namespace testsupport
