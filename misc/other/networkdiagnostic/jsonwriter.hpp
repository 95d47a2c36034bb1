#pragma once
// The JSON answers of the API: compact output, one value and a newline. Strings are
// written by json::AppendString, HTML-safe: escaped as JSON requires and, in addition,
// <, >, & and U+2028/U+2029 as \u escapes; bytes that are not valid UTF-8 become U+FFFD.
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "networkdiagnostic/networkdiagnostic.hpp"

namespace api {

inline void AppendJsonString(std::string& out, std::string_view s) { json::AppendString(out, s); }

// {"Error":"...","Help":{"Caveat":"...","Problem":"...","Solution":"..."}}\n, "Error"
// only when not empty.
std::string ProbeResultJson(std::string_view error, const networkdiagnostic::Help& help);

// ["a","b"]\n
std::string StringListJson(const std::vector<std::string>& items);

}  // namespace api
