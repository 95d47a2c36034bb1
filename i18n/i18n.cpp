#include "i18n/i18n.hpp"

#include <memory>

#include <unicode/localematcher.h>
#include <unicode/locid.h>

#include "i18n/languages/catalogue.hpp"

namespace i18n {

namespace {

// The CLDR language matcher over the supported tags, English the default. Built once
// before main; ICU's LocaleMatcher is immutable after build() and safe to share.
struct Matcher {
  Matcher() {
    UErrorCode ec = U_ZERO_ERROR;
    icu::Locale en("en"), zh("zh");
    icu::LocaleMatcher::Builder b;
    b.addSupportedLocale(en).addSupportedLocale(zh).setDefaultLocale(&en);
    // A reader of Traditional Chinese is better served by our Chinese texts than by the
    // English default: accept a script difference within Chinese as a match.
    b.setMaxDistance(icu::Locale("zh-Hant-HK"), zh);
    matcher = std::make_unique<icu::LocaleMatcher>(b.build(ec));
    if (U_FAILURE(ec)) matcher.reset();
  }
  std::unique_ptr<icu::LocaleMatcher> matcher;
};

const Matcher& TheMatcher() {
  static const Matcher m;
  return m;
}

[[maybe_unused]] const Matcher& built_at_startup = TheMatcher();

}  // namespace

const std::vector<std::string>& Tags() {
  static const std::vector<std::string> tags{"en", "zh"};
  return tags;
}

std::string Localizer::T(std::string_view key) const {
  const auto& all = languages::AllLocales();
  auto it = all.find(key);
  if (it == all.end()) return {};
  auto jt = it->second.find(tag_);
  return jt == it->second.end() ? std::string() : jt->second;
}

Localizer GetLocalizerFromID(std::string_view pref) {
  const auto& tags = Tags();
  const auto& m = TheMatcher();
  if (!m.matcher) return Localizer(tags[0]);
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Locale* best = m.matcher->getBestMatchForListString(icu::StringPiece(pref.data(), pref.size()), ec);
  if (U_FAILURE(ec) || best == nullptr) return Localizer(tags[0]);
  for (const auto& t : tags)
    if (t == best->getLanguage()) return Localizer(t);
  return Localizer(tags[0]);
}

Localizer GetGRPCLocalizer(const core::Context& ctx) {
  const core::Metadata* md = ctx.IncomingMetadata();
  if (md == nullptr) return Localizer(Tags()[0]);
  const auto& values = md->Get("accept-language");
  if (values.empty()) return Localizer(Tags()[0]);
  return GetLocalizerFromID(values.front());
}

}  // namespace i18n
