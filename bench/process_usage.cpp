#include "process_usage.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/files.hpp"

namespace bench {
namespace {

// A /proc file, or nothing: a thread or process that has just ended leaves
// no file, and the figure then has no part from it.
std::string procText(const std::string& path) { return testsupport::readFile(path).value_or(""); }

}  // namespace

double loadAverage() {
  const std::string text = procText("/proc/loadavg");
  return text.empty() ? std::nan("") : std::strtod(text.c_str(), nullptr);
}

lb::Result<Usage> usageOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = procText(proc + "/stat");
  // The command name may hold blanks: the fields are counted from its closing parenthesis.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return lb::fail("cannot read " + proc + "/stat");
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  if (!fields) return lb::fail("cannot read " + proc + "/stat");

  Usage u;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  u.cpu = std::chrono::milliseconds((utime + stime) * 1000 / ticks);
  std::error_code err;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", err)) {
    u.onCpu +=
        std::chrono::nanoseconds(std::strtoll(procText(task.path().string() + "/schedstat").c_str(), nullptr, 10));
  }
  std::istringstream status(procText(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rssKiB = std::strtoll(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("VmHWM:")) u.hwmKiB = std::strtoll(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("RssAnon:")) u.anonKiB = std::strtoll(line.c_str() + 8, nullptr, 10);
  }
  return u;
}

}  // namespace bench
