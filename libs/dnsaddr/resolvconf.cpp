#include "dnsaddr/resolvconf.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <unistd.h>

namespace dnsaddr {

namespace {

// The blank-separated fields of `line` into `out` (cleared first, its capacity kept).
void SplitFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  SplitFields(line, out);
  return out;
}

template <class F>
void ForEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    auto hash = line.find_first_of("#;");
    f(line.substr(0, hash));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

int Clamp(std::string_view v, int lo, int hi, int fallback) {
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || v.empty()) return fallback;
  return std::clamp(n, lo, hi);
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

}  // namespace

ResolvConf ParseResolvConf(std::string_view text, std::string_view hostname) {
  ResolvConf c;
  bool search_set = false;
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.empty()) return;
    if (f[0] == "nameserver" && f.size() >= 2) {
      boost::system::error_code ec;
      std::string addr(f[1]);
      auto ip = boost::asio::ip::make_address(addr, ec);
      if (ec || c.servers.size() >= 3) return;  // the C library keeps at most three
      // The address as written back from what was read, not the line's text: a zone
      // becomes the interface's name (or is dropped when no interface has it), so that
      // no bracket or other byte of the line ends up in the "[v6]:53" the dialer splits.
      std::string text = ip.to_string();
      c.servers.push_back(ip.is_v6() ? "[" + text + "]:53" : text + ":53");
    } else if ((f[0] == "search" || f[0] == "domain") && f.size() >= 2) {
      c.search.clear();
      search_set = true;
      for (size_t i = 1; i < f.size() && c.search.size() < 6; ++i) {
        std::string d(f[i]);
        while (!d.empty() && d.back() == '.') d.pop_back();
        if (!d.empty()) c.search.push_back(d);
      }
    } else if (f[0] == "options") {
      for (size_t i = 1; i < f.size(); ++i) {
        auto o = f[i];
        if (o.starts_with("ndots:")) c.ndots = Clamp(o.substr(6), 0, 15, c.ndots);
        else if (o.starts_with("timeout:")) c.timeout_seconds = Clamp(o.substr(8), 1, 30, c.timeout_seconds);
        else if (o.starts_with("attempts:")) c.attempts = Clamp(o.substr(9), 1, 5, c.attempts);
        else if (o == "rotate") c.rotate = true;
      }
    }
  });
  if (c.servers.empty()) c.servers = {"127.0.0.1:53", "[::1]:53"};
  if (!search_set) {
    auto dot = hostname.find('.');
    if (dot != std::string_view::npos) {
      std::string d(hostname.substr(dot + 1));
      while (!d.empty() && d.back() == '.') d.pop_back();
      if (!d.empty()) c.search.push_back(d);
    }
  }
  return c;
}

std::string ReadSmallFile(const std::string& path) {
  // At most 1 MiB, read as it comes with plain system calls: configuration files are a
  // few hundred bytes, and a lookup reads them every time (a stream object would cost
  // more than the read: its buffer, its locale).
  constexpr std::size_t kLimit = 1 << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char chunk[4096];
  while (out.size() < kLimit) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kLimit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

ResolvConf LoadResolvConf(const std::string& path) {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  return ParseResolvConf(ReadSmallFile(path), host);
}

std::vector<HostAddr> LookupHosts(std::string_view text, std::string_view name) {
  std::string want = Lower(name);
  while (!want.empty() && want.back() == '.') want.pop_back();
  std::vector<HostAddr> out;
  if (want.empty()) return out;
  // A hosts file can be long: its lines are read without copying names.
  std::vector<std::string_view> f;
  ForEachLine(text, [&](std::string_view line) {
    SplitFields(line, f);
    if (f.size() < 2) return;
    bool match = false;
    for (size_t i = 1; i < f.size() && !match; ++i) {
      std::string_view n = f[i];
      while (!n.empty() && n.back() == '.') n.remove_suffix(1);
      match = std::equal(n.begin(), n.end(), want.begin(), want.end(), [](char c, char w) { return Lower(c) == w; });
    }
    if (!match) return;
    std::string_view addr = f[0];
    std::string zone;
    if (auto pct = addr.find('%'); pct != std::string_view::npos) {
      zone = std::string(addr.substr(pct + 1));
      addr = addr.substr(0, pct);
      if (zone.empty()) return;
    }
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(std::string(addr), ec);
    if (ec || (!zone.empty() && !ip.is_v6())) return;
    out.push_back({ip, zone});
  });
  return out;
}

}  // namespace dnsaddr
