#pragma once
// The JSON writer of the API: compact output, one value and a newline. Strings are
// escaped as JSON requires and, in addition, <, >, & and U+2028/U+2029 are written as
// \u escapes (safe to embed in HTML); bytes that are not valid UTF-8 become U+FFFD.
#include <string>
#include <string_view>
#include <vector>

#include "networkdiagnostic/networkdiagnostic.hpp"

namespace api {

void AppendJsonString(std::string& out, std::string_view s);

// {"Error":"...","Help":{"Caveat":"...","Problem":"...","Solution":"..."}}\n, "Error"
// only when not empty.
std::string ProbeResultJson(std::string_view error, const networkdiagnostic::Help& help);

// ["a","b"]\n
std::string StringListJson(const std::vector<std::string>& items);

}  // namespace api
