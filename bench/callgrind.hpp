#pragma once
// Instruction counts from callgrind's output files, for figures that do not
// move with the machine's load: a run under callgrind executes the same
// instructions however busy the other cores are.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace bench {

// One dump: what callgrind collected between the dump before it and this one.
struct CallgrindDump {
  std::string path;
  std::string trigger;        // "Client Request: <name>", "--dump-after=<function>", "Program termination"
  uint64_t instructions = 0;  // all collected
  // Of those, the instructions of calls from other code into an object that
  // `foreign` names, callees included: a library's own work.
  uint64_t foreignInstructions = 0;
  std::vector<std::string> functions;  // every function named in the dump

  uint64_t own() const { return instructions - foreignInstructions; }
  bool names(std::string_view functionPrefix) const;
};

// Whether an object (a path as callgrind names it) counts as foreign.
using ObjectFilter = std::function<bool(std::string_view object)>;

// Reads one output file ("events: Ir" only: callgrind's default).
lb::Result<CallgrindDump> readCallgrindDump(const std::string& path, const ObjectFilter& foreign);

// Every dump of a run whose --callgrind-out-file was `file`, in order.
lb::Result<std::vector<CallgrindDump>> readCallgrindDumps(const std::string& file, const ObjectFilter& foreign);

// libcurl, and gRPC with the libraries it brings (protobuf, Abseil, upb,
// c-ares, RE2, its address sorting): the transports, which the floor uses
// alike; the daemon's own code calls no other part of them.
bool isNetworkLibrary(std::string_view object);

// The demangled name of the one function of `binary` (as nm -C lists it)
// whose name is `name` followed by its parameter list: what callgrind's
// options that name a function want, in full.
lb::Result<std::string> functionSignature(const std::string& binary, const std::string& name);

}  // namespace bench
