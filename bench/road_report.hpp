#pragma once
// The report of the end-to-end benchmark: the blocklist figures read from
// Google Benchmark's JSON, and the table of every figure beside its floor,
// its target and whether it met it.

#include <map>
#include <string>

#include "road_figures.hpp"

namespace bench {

// Records count ("20000", "1000000") → figure, from blocklist_bench's JSON report.
std::map<std::string, BlocklistFigure> readBlocklist(const std::string& path);

// Prints the table; gives the number of gated targets missed.
int printTable(const Figures& f, const std::map<std::string, BlocklistFigure>& blocklist,
               const InstructionFigures& instructions);

}  // namespace bench
