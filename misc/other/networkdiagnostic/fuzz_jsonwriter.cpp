// The JSON writer must turn any bytes (error texts carry peer-supplied text) into valid,
// HTML-safe JSON.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/json/src.hpp>

#include "jsonwriter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string out = api::ProbeResultJson(in, {in, in, in});
  if (out.find_first_of("<>&") != std::string::npos) std::abort();
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  if (ec) std::abort();
  if (!in.empty() && !v.as_object().contains("Error")) std::abort();
  return 0;
}
