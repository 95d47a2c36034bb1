#include "p2p/h3/qpack.hpp"

namespace p2p::h3 {

Bytes EncodeFieldSection(std::span<const Field>) { return {}; }
core::Result<std::vector<Field>> DecodeFieldSection(ByteView) { return core::Fail("qpack: not implemented"); }
Bytes HuffmanEncode(std::string_view) { return {}; }
core::Result<std::string> HuffmanDecode(ByteView) { return core::Fail("qpack: not implemented"); }
core::Status QpackStreamReader::Feed(ByteView) { return {}; }

}  // namespace p2p::h3
