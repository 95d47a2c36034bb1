#pragma once
// Texts quoted the way Go's strconv.Quote and the %q verb write them: in double
// quotes, with \" and \\ escaped, \a \b \f \n \r \t \v for those controls, \xNN for
// other control bytes and for bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for
// code points that are not printable, and printable UTF-8 kept as it is. Error texts
// that other peers write with %q compare equal byte for byte.
#include <string>
#include <string_view>

namespace multiformats {

std::string Quote(std::string_view text);

}  // namespace multiformats
