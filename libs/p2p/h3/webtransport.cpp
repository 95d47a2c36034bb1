#include "p2p/h3/webtransport.hpp"

namespace p2p::h3 {

Settings OurSettings(bool) { return {}; }
Bytes ClientSettings() { return {}; }
Bytes ServerSettings() { return {}; }
core::Status CheckPeerSettings(const Settings&, bool) { return {}; }
Bytes ConnectRequest(std::string_view, std::string_view, std::string_view) { return {}; }
core::Result<ConnectRequestInfo> ParseConnectRequest(const std::vector<Field>&) {
  return core::Fail("webtransport CONNECT: not implemented");
}
Bytes ConnectResponse(int) { return {}; }
core::Status CheckConnectResponse(const std::vector<Field>&) { return {}; }
Bytes BidiStreamPrefix(std::uint64_t) { return {}; }
Bytes UniStreamPrefix(std::uint64_t) { return {}; }
Bytes EncodeCapsule(std::uint64_t, ByteView) { return {}; }
Bytes CloseSessionData(std::uint32_t, std::string_view) { return {}; }
core::Result<SessionClose> ParseCloseSession(ByteView) { return core::Fail("webtransport: not implemented"); }
void CapsuleReader::Feed(ByteView data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
core::Result<std::optional<Capsule>> CapsuleReader::Next() { return std::nullopt; }

}  // namespace p2p::h3
