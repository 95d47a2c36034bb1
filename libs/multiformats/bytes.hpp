#pragma once
// Byte buffers shared by every multiformats codec.
#include <cstdint>
#include <span>
#include <vector>

namespace multiformats {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace multiformats
