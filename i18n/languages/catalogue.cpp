/*
 * Builds the table of help texts and hands out one shared, read-only copy. Build fills a local map
 * key by key, giving each key an English and a Chinese text, and AllLocales keeps the result in a
 * function-local static. Whoever calls first triggers the build, even during another file's static
 * initialisation, and later calls return the same object.
 */
#include "i18n/languages/catalogue.hpp"

#include "vendor/endpoints.hpp"

namespace i18n::languages {

namespace {
// The inner keys must equal the tags a Localizer carries, since T looks them up exactly and
// returns an empty text on a miss. Assigning a key twice would silently replace the earlier texts.
// The test pins the number of keys, so adding one means updating it.
Catalogue Build() {
  // Read while static initialisation may still be running, so the constant must already have its
  // value by then.
  const std::string domain(vendor::DeviceDomain);
  Catalogue c;
  c["IPV4_ROUTING_PROBLEM"] = {
      {"en", "TUN or TPROXY is enabled for IPv4, this may impact brindo connections in unexpected ways."},
      {"zh", "IPv4网络启用了TUN或者TPROXY模式代理，Brindo连接可能会被干扰。"},
  };
  c["IPV6_ROUTING_PROBLEM"] = {
      {"en", "TUN or TPROXY is enabled for IPv6, this may impact direct connections to brindo."},
      {"zh", "IPv6网络启用了TUN或者TPROXY模式代理，Brindo直连可能会被干扰。"},
  };
  c["STUN_TCP_PROBLEM"] = {
      {"en", "Cannot connect to STUN server(TCP), direct connection may be impacted."},
      {"zh", "无法连接到TCP STUN服务器，直连Brindo可能受到影响。"},
  };
  c["STUN_UDP_PROBLEM"] = {
      {"en", "Cannot connect to STUN server(UDP), direct connection may be impacted."},
      {"zh", "无法连接到UDP STUN服务器，直连Brindo可能受到影响。"},
  };
  c["IPV6_TCP_PROBLEM"] = {
      {"en", "IPv6 network is routed to proxy, direct connection may be interfered."},
      {"zh", "IPv6网络被代理拦截，直连Brindo可能受到影响。"},
  };
  c["QRL_RELAYS_PROBLEM"] = {
      {"en", "Cannot connect to relay servers, you may not be able to connect to brindo outside LAN."},
      {"zh", "无法连接到中继服务器，局域网外可能无法连接到Brindo。"},
  };
  c["ORIGIN_PROBLEM"] = {
      {"en", "Cannot connect to origin server, you may not be able to connect to brindo outside LAN."},
      {"zh", "无法连接到Origin服务器，局域网外可能无法连接到Brindo。"},
  };
  c["DNS_PROBLEM"] = {
      {"en", domain + " is hijacked, you may not be able to access services in brindo outside APP.(e.g. In browser)"},
      {"zh", domain + "域名被劫持，您可能无法访问在BrindoAPP外（例如浏览器）访问到Brindo内的应用。"},
  };
  c["GENERAL_ROUTING_SOLUTION"] = {
      {"en", "Android:\nAdd brindo app to excluded packages in Per-app Proxy configuration.\n"},
      {"zh", "Android:\n请在代理软件的绕过代理应用配置中添加QuorrelBrindoAPP"},
  };
  // Line breaks and leading spaces belong to the YAML the user copies. Adjacent literals join
  // without a separator, so the two spaces ending one literal indent the "route-exclude-address:"
  // that opens the next.
  c["GENERAL_SOLUTION"] = {
      {"en",
       "Check your GeoIP rules, make sure to bypass Mainland IP for proxy. Configure your proxy to bypass \"6.6.6.6\" "
       "and \"2000::6666\" as well.\nClash\nAdd the following configuration:\nrules:\n  - GEOIP,CN,DIRECT\ntun:\n  "
       "route-exclude-address:\n    - 6.6.6.6/32\n    - 2000::6666/128\n"},
      {"zh",
       "请检查代理分流规则，确保开启了\"绕过中国大陆\"选项。并且配置\"6.6.6.6\"和\"2000::6666\"绕过代理。\nClash\n添加下"
       "列配置：\nrules:\n  - GEOIP,CN,DIRECT\ntun:\n  route-exclude-address:\n    - 6.6.6.6/32\n    - "
       "2000::6666/128\n"},
  };
  // The domain goes in twice, once in the sentence and once as the filter entry, each behind "*."
  // to cover its subdomains.
  c["DNS_SOLUTION"] = {
      {"en", "Configure your proxy to bypass \"*." + domain +
                 "\".\nClash:\nAdd the following configuration:\ndns:\n  fake-ip-filter:\n    - \"*." + domain +
                 "\"\n"},
      {"zh", "在代理配置中，添加规则绕过\"*." + domain + "\"。\nClash:\n添加下列配置：\ndns:\n  fake-ip-filter:\n    - \"*." +
                 domain + "\"\n"},
  };
  return c;
}
}  // namespace

const Catalogue& AllLocales() {
  static const Catalogue c = Build();
  return c;
}

// Built before main, as every process-wide table is.
[[maybe_unused]] static const Catalogue& built_at_startup = AllLocales();

}  // namespace i18n::languages
