#pragma once
// Sweeping a directory of the files a process of ours left behind.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lb {

// Removes from dir the regular files of this process's user whose names
// `matches` accepts, and gives the names removed. Links, directories, special
// files and other users' files stay whatever their names; a directory that
// cannot be read, or a file that cannot be removed, is passed over.
std::vector<std::string> removeOwnFiles(const std::string& dir, const std::function<bool(std::string_view)>& matches);

}  // namespace lb
