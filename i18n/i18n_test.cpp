/*
 * Checks that the incoming call metadata leads to the right language tag, and that the message
 * catalogue is complete for both languages. The language cases go through GetGRPCLocalizer with a
 * hand-built context, so metadata lookup and matching are tested together. The catalogue cases
 * build a Localizer directly from a tag and compare the texts it returns.
 */
#include "i18n/i18n.hpp"

#include <gtest/gtest.h>

#include "i18n/languages/catalogue.hpp"
#include "vendor/endpoints.hpp"

namespace i18n {
namespace {

// Each value becomes its own entry under `key`, in order. An empty list still attaches metadata,
// which takes a different early return than a context with none.
core::Context WithLanguages(std::vector<std::string> values, std::string key = "accept-language") {
  core::Metadata md;
  for (auto& v : values) md.Append(key, v);
  return core::Context::Background().WithIncomingMetadata(std::move(md));
}

TEST(LanguageChoice, Table) {
  struct Case {
    std::string name;
    core::Context ctx;
    std::string want;
  };
  // Only the first entry counts: {"en", "zh"} gives "en", while the single entry "zh;q=0.1, en" is
  // weighed as a list and gives "en" because its weight defaults to 1.
  const Case cases[] = {
      {"no metadata", core::Context::Background(), "en"},
      {"metadata without the key", WithLanguages({"zh"}, "x-other"), "en"},
      {"empty list", WithLanguages({}), "en"},
      {"zh", WithLanguages({"zh"}), "zh"},
      {"zh-CN", WithLanguages({"zh-CN"}), "zh"},
      {"zh-TW", WithLanguages({"zh-TW"}), "zh"},
      {"zh-Hant-HK", WithLanguages({"zh-Hant-HK"}), "zh"},
      {"en-US", WithLanguages({"en-US"}), "en"},
      {"fr only", WithLanguages({"fr"}), "en"},
      {"zh with low weight", WithLanguages({"zh;q=0.1, en"}), "en"},
      {"en before zh", WithLanguages({"en, zh"}), "en"},
      {"zh before en", WithLanguages({"zh-CN,zh;q=0.9,en;q=0.8"}), "zh"},
      {"not a preference list", WithLanguages({";;q=abc,,"}), "en"},
      {"second value ignored", WithLanguages({"en", "zh"}), "en"},
      {"second value ignored (zh first)", WithLanguages({"zh", "en"}), "zh"},
      {"capitalised key", WithLanguages({"zh"}, "Accept-Language"), "zh"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetGRPCLocalizer(c.ctx).Tag(), c.want) << c.name;
}

TEST(Catalogue, ElevenKeysInBothLanguages) {
  const auto& all = languages::AllLocales();
  EXPECT_EQ(all.size(), 11u);
  for (const auto& [key, texts] : all) {
    // at() throws when a language is missing, so a forgotten translation fails the test too.
    EXPECT_FALSE(texts.at("en").empty()) << key;
    EXPECT_FALSE(texts.at("zh").empty()) << key;
  }
}

TEST(Catalogue, TextsThatNameTheDeviceDomain) {
  const std::string d(vendor::DeviceDomain);
  Localizer en("en"), zh("zh");
  EXPECT_EQ(en.T("DNS_PROBLEM"), d + " is hijacked, you may not be able to access services in brindo outside APP.(e.g. In browser)");
  EXPECT_EQ(en.T("DNS_SOLUTION"), "Configure your proxy to bypass \"*." + d +
                                      "\".\nClash:\nAdd the following configuration:\ndns:\n  fake-ip-filter:\n    - \"*." +
                                      d + "\"\n");
  EXPECT_EQ(zh.T("DNS_PROBLEM").substr(0, d.size()), d);
  EXPECT_EQ(en.T("GENERAL_ROUTING_SOLUTION").back(), '\n');
  EXPECT_NE(zh.T("GENERAL_ROUTING_SOLUTION").back(), '\n');
}

TEST(Catalogue, MissingKeysGiveEmptyText) {
  for (const char* tag : {"en", "zh"}) {
    Localizer l(tag);
    EXPECT_EQ(l.T("NO_SUCH_PROBLEM"), "");
    EXPECT_EQ(l.T(""), "");
  }
  // The key exists but has no "fr" text; T does not fall back to English.
  EXPECT_EQ(Localizer("fr").T("DNS_PROBLEM"), "");
}

}  // namespace
}  // namespace i18n
