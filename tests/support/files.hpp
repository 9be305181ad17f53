#pragma once
// Reading a file whole, as tests and benchmarks compare or parse it.

#include <string>

#include "util/error.hpp"

namespace testsupport {

// The bytes of the file at `path`; a FileSystem error naming the path and the
// cause when it cannot be opened or read.
lb::Result<std::string> readFile(const std::string& path);

}  // namespace testsupport
