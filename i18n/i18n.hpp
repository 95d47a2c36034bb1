#pragma once
// Language choice for help texts. The language comes only from the incoming call
// metadata of the context ("accept-language"); English is the default and the fallback.
#include <string>
#include <string_view>

#include "core/context.hpp"

namespace i18n {

// One of the supported language tags: "en" (the default) or "zh".
class Localizer {
 public:
  explicit Localizer(std::string tag) : tag_(std::move(tag)) {}
  const std::string& Tag() const { return tag_; }
  // The text of `key` in this language; empty when the key or its language is missing.
  std::string T(std::string_view key) const;

 private:
  std::string tag_;
};

// The supported languages, in order; the first is the default.
const std::vector<std::string>& Tags();

Localizer GetGRPCLocalizer(const core::Context& ctx);
// `pref` is read as an HTTP Accept-Language value and matched with CLDR language matching.
Localizer GetLocalizerFromID(std::string_view pref);

}  // namespace i18n
