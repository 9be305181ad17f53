// The command line and environment as the daemon gets them. Input: pieces
// separated by NUL bytes; the first is the environment as lines NAME=value,
// the others are argv. The outcome is either settings with status 0 and no
// output, or no settings with status 0 or 2 and the usage text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "flags.hpp"

namespace {

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::map<std::string, std::string> environment(std::string_view lines) {
  std::map<std::string, std::string> env;
  for (const std::string& line : split(lines, '\n')) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> pieces = split(in, '\0');
  const std::map<std::string, std::string> env = environment(pieces[0]);
  const flags::Getenv getenv = [&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  std::vector<const char*> argv;
  for (size_t i = 1; i < pieces.size(); ++i) argv.push_back(pieces[i].c_str());

  const flags::ParseOutcome out = flags::parseSettings(static_cast<int>(argv.size()), argv.data(), getenv);
  if (out.settings) {
    FUZZ_CHECK(out.exitStatus == 0 && out.output.empty());
  } else {
    FUZZ_CHECK(out.exitStatus == 0 || out.exitStatus == 2);
    FUZZ_CHECK(out.output.find("Usage of ") != std::string::npos);
  }
  return 0;
}
