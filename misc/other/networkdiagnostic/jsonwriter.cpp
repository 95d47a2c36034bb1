/*
 * Builds the API's two kinds of JSON answer by appending to one string. Keys and punctuation are
 * literals, while each value goes through json::AppendString for quoting and escaping.
 */
#include "jsonwriter.hpp"

#include "json/writer.hpp"

namespace api {

std::string ProbeResultJson(std::string_view error, const networkdiagnostic::Help& help) {
  std::string out = "{";
  if (!error.empty()) {
    out += "\"Error\":";
    json::AppendString(out, error);
    // The comma belongs to the optional pair, as "Help" follows in either case.
    out += ',';
  }
  out += "\"Help\":{\"Caveat\":";
  json::AppendString(out, help.Caveat);
  out += ",\"Problem\":";
  json::AppendString(out, help.Problem);
  out += ",\"Solution\":";
  json::AppendString(out, help.Solution);
  out += "}}\n";
  return out;
}

std::string StringListJson(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ',';
    json::AppendString(out, items[i]);
  }
  out += "]\n";
  return out;
}

}  // namespace api
