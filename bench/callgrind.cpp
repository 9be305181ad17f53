/*
 * Reads callgrind output files into CallgrindDump records. readCallgrindDumps finds every dump of
 * one run in the output file's directory, sorts them by part number with the exit dump last, and
 * passes each to readCallgrindDump. That reader walks a file line by line and tracks three things:
 * the current object, the callee object of the pending call, and whether the next cost line is a
 * call's. With these it adds inclusive call costs that cross into a foreign object to a separate
 * total. Names expands the compressed ids, with objects and functions keeping separate tables.
 * isNetworkLibrary is one such filter, and functionSignature asks nm for a function's full
 * demangled name.
 */
#include "callgrind.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>

namespace bench {

namespace {

// A compressed name: "(12) name" defines id 12, "(12)" refers to it; a name
// without an id stands for itself.
class Names {
 public:
  // Returns a view into names_, whose std::map nodes never move, or into spec itself. Example:
  // "(3) memcpy" stores "memcpy" under "3" and returns it; a later "(3)" returns "memcpy"; an
  // undefined "(9)" inserts and returns an empty name.
  std::string_view resolve(std::string_view spec) {
    if (!spec.starts_with('(')) return spec;
    const size_t close = spec.find(')');
    if (close == std::string_view::npos) return spec;
    const std::string id(spec.substr(1, close - 1));
    // Text after ')' makes this a definition; the name starts after the separating space, and min
    // clamps it to the end for input like "(3)x".
    if (close + 1 < spec.size()) {
      const std::string_view name = spec.substr(std::min(close + 2, spec.size()));
      return names_[id] = std::string(name);
    }
    return names_[id];
  }

 private:
  std::map<std::string, std::string> names_;
};

// The cost of a cost line ("<position> <Ir>"), or 0 for a line with none.
uint64_t costOf(std::string_view line) {
  // Example: "16 2300" gives 2300; "16" has no space and gives 0; from_chars leaves n at 0 when no
  // digits follow the space.
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  uint64_t n = 0;
  std::from_chars(line.data() + space + 1, line.data() + line.size(), n);
  return n;
}

// Positions are absolute, relative with '+' or '-', or '*' for the same as before, so these starts
// mark a cost line; keys such as "fn=" start with letters.
bool isCostLine(std::string_view line) {
  return !line.empty() && ((line[0] >= '0' && line[0] <= '9') || line[0] == '+' || line[0] == '-' || line[0] == '*');
}

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A prefix match, so a name given without its parameter list finds any overload.
bool CallgrindDump::names(std::string_view functionPrefix) const {
  return std::ranges::any_of(functions, [&](const std::string& f) { return f.starts_with(functionPrefix); });
}

lb::Result<CallgrindDump> readCallgrindDump(const std::string& path, const ObjectFilter& foreign) {
  std::ifstream in(path);
  if (!in) return lb::fail("cannot read " + path);
  CallgrindDump d;
  d.path = path;
  // Objects and functions each have their own ids (file names are not read).
  Names objects, functions;
  std::string object;                 // of the function whose lines follow
  std::optional<std::string> callee;  // the object of the next call, when not the caller's
  bool callCost = false;              // the next cost line is a call's, callees included
  bool summary = false;
  for (std::string text; std::getline(in, text);) {
    const std::string_view line = text;
    // A call's cost includes everything its callee did, so it is counted only where a call crosses
    // from a non-foreign object into a foreign one; calls inside the library are already included
    // and are not added twice. The pending callee is then dropped, since each cob= applies to one
    // call only.
    if (callCost && isCostLine(line)) {
      if (foreign(callee.value_or(object)) && !foreign(object)) d.foreignInstructions += costOf(line);
      callCost = false;
      callee.reset();
    } else if (line.starts_with("ob=")) {
      object = objects.resolve(line.substr(3));
    } else if (line.starts_with("cob=")) {
      callee = std::string(objects.resolve(line.substr(4)));
    } else if (line.starts_with("fn=") || line.starts_with("cfn=")) {
      const std::string_view name = functions.resolve(line.substr(line.find('=') + 1));
      if (std::ranges::find(d.functions, name) == d.functions.end()) d.functions.emplace_back(name);
    } else if (line.starts_with("calls=")) {
      callCost = true;
    } else if (line.starts_with("desc: Trigger: ")) {
      d.trigger = line.substr(15);
    } else if (line.starts_with("events:") && line != "events: Ir") {
      return lb::fail(path + ": counts other events than instructions: " + text);
    } else if (line.starts_with("summary:") || line.starts_with("totals:")) {
      uint64_t n = 0;
      const std::string_view value = line.substr(line.find(':') + 1);
      const size_t digits = value.find_first_not_of(' ');
      if (digits == std::string_view::npos ||
          std::from_chars(value.data() + digits, value.data() + value.size(), n).ec != std::errc()) {
        return lb::fail(path + ": unreadable " + text);
      }
      if (!summary) d.instructions = n;
      summary = true;
    }
  }
  if (!summary) return lb::fail(path + ": no summary line (a dump cut off?)");
  return d;
}

lb::Result<std::vector<CallgrindDump>> readCallgrindDumps(const std::string& file, const ObjectFilter& foreign) {
  // callgrind names the dumps made while running "<file>.<part>", the one at exit "<file>".
  const std::filesystem::path base(file);
  const std::string stem = base.filename().string() + ".";
  std::vector<std::pair<long, std::string>> parts;
  std::error_code err;
  for (const auto& e : std::filesystem::directory_iterator(base.parent_path(), err)) {
    const std::string name = e.path().filename().string();
    if (name == base.filename().string()) {
      // The exit dump sorts after every numbered part.
      parts.emplace_back(std::numeric_limits<long>::max(), e.path().string());
    } else if (name.starts_with(stem) && name.size() > stem.size() &&
               name.find_first_not_of("0123456789", stem.size()) == std::string::npos) {
      parts.emplace_back(std::stol(name.substr(stem.size())), e.path().string());
    }
  }
  // A directory that cannot be listed fails here rather than yielding an empty list.
  if (err) return lb::fail("cannot list the directory of " + file + ": " + err.message());
  std::sort(parts.begin(), parts.end());
  std::vector<CallgrindDump> out;
  for (const auto& [part, path] : parts) {
    lb::Result<CallgrindDump> d = readCallgrindDump(path, foreign);
    // One unreadable dump fails the whole run.
    if (!d) return lb::fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

bool isNetworkLibrary(std::string_view object) {
  // Matches on the file name without its directory; prefixes without a trailing dot, such as
  // "libgrpc", match every library whose name starts with them.
  const std::string_view name = baseName(object);
  for (const std::string_view lib : {"libcurl.", "libgrpc", "libgpr.", "libabsl_", "libprotobuf.", "libupb.",
                                     "libaddress_sorting.", "libre2.", "libcares."}) {
    if (name.starts_with(lib)) return true;
  }
  return false;
}

lb::Result<std::string> functionSignature(const std::string& binary, const std::string& name) {
  const std::string command = "nm -C --defined-only '" + binary + "'";
  FILE* nm = ::popen(command.c_str(), "r");
  if (nm == nullptr) return lb::fail("popen " + command + ": " + std::strerror(errno));
  std::vector<std::string> found;
  std::string line;
  char buf[4096];
  // fgets hands a line longer than the buffer over in pieces; they are joined until a newline ends
  // it.
  while (std::fgets(buf, sizeof buf, nm) != nullptr) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    // "<address> <type> <name>"
    const size_t type = line.find(' ');
    // The name begins after the second space, so a demangled name with blanks inside stays whole.
    const size_t start = type == std::string::npos ? std::string::npos : line.find(' ', type + 1);
    if (start != std::string::npos) {
      const std::string fn = line.substr(start + 1);
      // Only definitions of the form "name(...)" or "name(...) const" count, and symbols with the
      // same demangled text are counted once.
      if (fn.starts_with(name + "(") && (fn.ends_with(")") || fn.ends_with(") const")) &&
          std::ranges::find(found, fn) == found.end()) {
        found.push_back(fn);
      }
    }
    line.clear();
  }
  const int status = ::pclose(nm);
  if (status != 0) return lb::fail(command + " failed");
  // Zero matches or several both fail, since a callgrind option must name exactly one function.
  if (found.size() != 1) {
    return lb::fail(binary + " has " + std::to_string(found.size()) + " functions named " + name +
                    " (inlined, or overloaded?)");
  }
  return found.front();
}

}  // namespace bench
