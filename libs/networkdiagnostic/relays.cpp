// Relay list reader: Go's encoding/json Decoder reading into []QrlRelay, whose AddrInfo
// field decodes itself the way libp2p's peer address record does (multiformats). The
// JSON reader (libs/json) finds and checks the first value as the bytes arrive; the
// decoder below then walks the checked bytes.
#include "networkdiagnostic/relays.hpp"

#include <functional>
#include <optional>
#include <utility>

#include "json/reader.hpp"

namespace networkdiagnostic {

namespace {

constexpr std::string_view kListType = "[]networkdiagnostic.QrlRelay";
constexpr std::string_view kRelayType = "networkdiagnostic.QrlRelay";

// One relay object into `r` (a fresh element). Type errors of plain fields are saved
// through `save` and decoding goes on; errors of the record end the whole read.
std::optional<json::DecodeError> DecodeRelay(json::Cursor& cur, QrlRelay& r,
                                             const std::function<void(json::DecodeError)>& save) {
  const char c = cur.Peek();
  if (c == 'n') {
    cur.Skip();
    return std::nullopt;
  }
  if (c != '{') {
    save(json::TypeError(cur.Kind(), std::string(kRelayType)));
    cur.Skip();
    return std::nullopt;
  }
  static constexpr std::string_view kFields[] = {"country", "AddrInfo"};
  cur.Expect('{');
  if (cur.TakeIf('}')) return std::nullopt;
  do {
    const std::string key = cur.String();
    cur.Expect(':');
    switch (json::MatchField(key, kFields)) {
      case 0: {  // "country": a text; null leaves the field unchanged
        const char v = cur.Peek();
        if (v == '"') {
          r.Country = cur.String();
        } else {
          if (v != 'n') save(json::TypeError(cur.Kind(), "string", "QrlRelay", "country"));
          cur.Skip();
        }
        break;
      }
      case 1: {  // "AddrInfo": the record decodes itself from its raw bytes
        const std::string_view raw = cur.Skip();
        if (auto err = multiformats::DecodeAddrInfoJson(raw, r.AddrInfo)) {
          if (err->IsTypeError()) {
            err->strct = "QrlRelay";
            err->field = "AddrInfo";
          }
          return err;
        }
        break;
      }
      default: cur.Skip(); break;
    }
  } while (cur.TakeIf(','));
  cur.Expect('}');
  return std::nullopt;
}

// The relays of one complete, checked JSON value.
core::Result<std::vector<QrlRelay>> DecodeRelayList(std::string_view value) {
  json::Cursor cur(value);
  std::vector<QrlRelay> relays;
  std::optional<json::DecodeError> saved;
  const std::function<void(json::DecodeError)> save = [&](json::DecodeError e) {
    if (!saved) saved = std::move(e);
  };

  const char c = cur.Peek();
  if (c == 'n') return relays;
  if (c != '[') return std::unexpected(json::TypeError(cur.Kind(), std::string(kListType)).ToError());
  cur.Expect('[');
  if (!cur.TakeIf(']')) {
    do {
      if (relays.size() >= kMaxRelays)
        return core::Fail("relay list too long: more than " + std::to_string(kMaxRelays) + " relays");
      relays.emplace_back();
      if (auto err = DecodeRelay(cur, relays.back(), save)) return std::unexpected(err->ToError());
    } while (cur.TakeIf(','));
  }
  if (saved) return std::unexpected(saved->ToError());
  return relays;
}

}  // namespace

struct RelayListReader::Impl {
  json::ValueReader value;
};

RelayListReader::RelayListReader() : impl_(std::make_unique<Impl>()) {}
RelayListReader::~RelayListReader() = default;

bool RelayListReader::Feed(std::string_view piece) { return impl_->value.Feed(piece); }

core::Result<std::vector<QrlRelay>> RelayListReader::Finish() {
  auto value = impl_->value.Finish();
  if (!value) return std::unexpected(value.error());
  return DecodeRelayList(*value);
}

core::Result<std::vector<QrlRelay>> ReadRelayList(std::string_view body) {
  RelayListReader reader;
  reader.Feed(body);
  return reader.Finish();
}

}  // namespace networkdiagnostic
