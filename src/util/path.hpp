#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace lb {

// Joins the non-empty elements with "/" and cleans the result lexically:
// runs of "/" collapse, "." elements go, ".." removes the element before it
// (at the root it is dropped, at the start of a relative path it stays), and a
// trailing "/" goes unless the result is "/". All elements empty gives "".
std::string pathJoin(std::initializer_list<std::string_view> elems);

// The lexical cleaning on its own.
std::string pathClean(std::string_view path);

}  // namespace lb
