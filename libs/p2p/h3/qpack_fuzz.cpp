// Any bytes as a QPACK field section and as a Huffman-coded string. What decodes must
// encode back: a field section to the same fields, a Huffman string to the same bytes (the
// code and its padding leave no choice).
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/h3/webtransport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p::h3;
  ByteView in(data, size);
  auto fields = DecodeFieldSection(in);
  if (fields) {
    (void)ParseConnectRequest(*fields);
    (void)CheckConnectResponse(*fields);
    auto back = DecodeFieldSection(EncodeFieldSection(*fields));
    if (!back || *back != *fields) __builtin_trap();
  }
  auto text = HuffmanDecode(in);
  if (text && HuffmanEncode(*text) != Bytes(in.begin(), in.end())) __builtin_trap();
  return 0;
}
