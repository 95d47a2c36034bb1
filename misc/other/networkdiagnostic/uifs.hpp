#pragma once
// The built-in folder tree of the page: the files of the ui folder, by path relative to
// it ("index.html", "index.js"), compiled into the binary.
#include <map>
#include <string_view>

namespace uifs {

const std::map<std::string_view, std::string_view>& Files();

}  // namespace uifs
