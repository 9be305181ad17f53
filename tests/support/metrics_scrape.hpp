#pragma once
// Scrapes of the daemon's metrics for tests: one HTTP/1.1 exchange over a
// plain socket (so that a test controls the method and path exactly), the
// value of one series, and promtool's verdict on a scrape.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

struct HttpAnswer {
  int status = 0;
  std::string headers;  // the header lines, as sent
  std::string body;
};

// Sends `method path` to 127.0.0.1:port (or [::1] when v6) and reads the
// answer to the end; nothing when no answer came within the timeout.
std::optional<HttpAnswer> httpExchange(int port, const std::string& method, const std::string& path, bool v6 = false,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// GET /metrics's body; nothing when the answer was not a 200.
std::optional<std::string> scrape(int port);

// The value of the series written exactly as `series` (name and labels as
// the exposition writes them), or nothing when the scrape lacks it.
std::optional<double> seriesValue(const std::string& scrape, const std::string& series);

// promtool check metrics: no complaint at all.
::testing::AssertionResult promtoolAccepts(const std::string& scrape);

}  // namespace testsupport
