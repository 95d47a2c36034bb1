/*
 * Turns log messages into text lines and sends them to the stream, file and network outputs that
 * the environment settings name. A message passes from Logger::Log through FormatLine to at most
 * two spdlog loggers, one for streams and one for the file and URL. These outputs are built by the
 * first Named or Log call that finds none, and stay until ResetForTest replaces them. One global
 * mutex guards both the outputs and the table of named loggers, while a logger's level is an
 * atomic that is read without the mutex.
 */
#include "logging/logging.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/tcp_sink.h>
#include <spdlog/sinks/udp_sink.h>

#include "json/writer.hpp"

namespace logging {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
  // cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text and must not outlive it; text of blanks only gives
// an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Trims the parts and drops the empty ones, so "a, ,b," gives "a" and "b". The parts are views
// into the text behind `s`, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto p = s.find(sep);
    auto part = Trim(s.substr(0, p));
    if (!part.empty()) out.push_back(part);
    // With no separator left, substr(0, npos) above has already taken the whole remainder, so this
    // test has to follow the push or the last item would be lost.
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

std::string_view BaseName(std::string_view path) {
  auto p = path.find_last_of('/');
  return p == std::string_view::npos ? path : path.substr(p + 1);
}

// Gives only the sequence that switches the colour on; the caller has to append the reset, or the
// colour would run on.
std::string_view LevelColor(Level l) {
  switch (l) {
    case Level::Debug: return "\x1b[35m";
    case Level::Info: return "\x1b[34m";
    case Level::Warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// Writes each line with one write(2) to a descriptor the caller owns (tests).
class FdSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

 protected:
  // Runs under the mutex of base_sink, so concurrent lines take turns. It writes the raw payload
  // without the sink's formatter, which is why the newline is added by hand.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(msg.payload.data(), msg.payload.size());
    line.push_back('\n');
    // write(2) may accept only part of the line, so the loop goes on with the rest; a zero or
    // negative result ends it instead of spinning on a failing descriptor.
    for (std::string_view rest = line; !rest.empty();) {
      auto n = ::write(fd_, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Nothing is buffered here, as each line goes straight to write(2).
  void flush_() override {}

 private:
  int fd_;
};

// Where lines go: `tty` receives the stream outputs (coloured when asked), `rest` the
// file and URL outputs (never coloured).
struct Outputs {
  Settings settings;
  // Null when there is no sink of this kind, as for `rest`; Log tests both before use.
  std::shared_ptr<spdlog::logger> tty;
  std::shared_ptr<spdlog::logger> rest;
};

// Wraps the sinks in a logger that adds nothing and filters nothing: "%v" prints the bare text
// because FormatLine has already put in time and level, and the trace level lets through whatever
// Logger::Enabled has accepted.
std::shared_ptr<spdlog::logger> MakeLogger(std::vector<spdlog::sink_ptr> sinks) {
  if (sinks.empty()) return nullptr;
  auto l = std::make_shared<spdlog::logger>("nd", sinks.begin(), sinks.end());
  l->set_pattern("%v");
  l->set_level(spdlog::level::trace);
  // Flushes after every message, so a line does not wait in a buffer that a crash would lose.
  l->flush_on(spdlog::level::trace);
  return l;
}

// A `sink_fd` of 0 or more replaces all configured outputs. Otherwise an output that fails to open
// is reported on stderr and left out, and the others still work.
std::unique_ptr<Outputs> Build(const Settings& s, int sink_fd) {
  auto o = std::make_unique<Outputs>();
  o->settings = s;
  std::vector<spdlog::sink_ptr> tty, rest;
  if (sink_fd >= 0) {
    // The descriptor counts as a stream output, so its lines are coloured when the format is
    // Color.
    tty.push_back(std::make_shared<FdSink>(sink_fd));
  } else {
    for (auto& st : s.streams) {
      if (st == "stdout") tty.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
      if (st == "stderr") tty.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
    try {
      // The sink opens the file in its constructor and throws when that fails, so a bad path costs
      // only this output.
      if (!s.file.empty()) rest.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(s.file));
    } catch (const std::exception& e) {
      fmt::print(stderr, "logging: cannot open log file {}: {}\n", s.file, e.what());
    }
    if (!s.url.empty()) {
      try {
        std::string_view u = s.url;
        auto hostport = [](std::string_view hp) -> std::pair<std::string, int> {
          // Searching from the right keeps the colons of an IPv6 address in the host: "[::1]:5140"
          // splits into "[::1]" and 5140, and the next step strips the brackets to give "::1".
          auto c = hp.rfind(':');
          if (c == std::string_view::npos) return {std::string(hp), 0};
          std::string host(hp.substr(0, c));
          if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
          return {host, std::atoi(std::string(hp.substr(c + 1)).c_str())};
        };
        if (u.starts_with("file://")) {
          rest.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(std::string(u.substr(7))));
        } else if (u.starts_with("udp://")) {
          auto [h, p] = hostport(u.substr(6));
          rest.push_back(std::make_shared<spdlog::sinks::udp_sink_mt>(spdlog::sinks::udp_sink_config(h, p)));
        } else if (u.starts_with("tcp://")) {
          auto [h, p] = hostport(u.substr(6));
          spdlog::sinks::tcp_sink_config cfg(h, p);
          cfg.lazy_connect = true;  // a collector that starts later is still reached
          rest.push_back(std::make_shared<spdlog::sinks::tcp_sink_mt>(cfg));
        } else {
          fmt::print(stderr, "logging: unsupported output URL {}\n", s.url);
        }
      } catch (const std::exception& e) {
        fmt::print(stderr, "logging: cannot open output URL {}: {}\n", s.url, e.what());
      }
    }
  }
  o->tty = MakeLogger(std::move(tty));
  o->rest = MakeLogger(std::move(rest));
  return o;
}

Settings FromProcessEnv() {
  std::vector<std::string> problems;
  auto s = ParseSettings([](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    if (!v) return std::nullopt;
    return std::string(v);
  }, &problems);
  // Printed directly, because the outputs that a logger would need are still being built.
  for (auto& p : problems) fmt::print(stderr, "logging: {}\n", p);
  if (!s.color_explicit) {
    // The first stream decides for all of them: "stdout,stderr" tests descriptor 1 only. The
    // emptiness test must come first because front() needs an element; with no streams the format
    // is Plain.
    bool tty = !s.streams.empty() && isatty(s.streams.front() == "stdout" ? 1 : 2);
    s.format = tty ? Format::Color : Format::Plain;
  }
  return s;
}

// Process-wide state, made on first use so that loggers work from static initializers of
// other files.
struct Global {
  std::mutex mu;
  std::unique_ptr<Outputs> outputs;  // guarded by mu
  // Entries are added but never erased, which keeps the references handed out by Named valid.
  std::unordered_map<std::string, std::unique_ptr<Logger>> loggers;  // guarded by mu
};
Global& G() {
  static Global* g = new Global;  // never destroyed: loggers may log during exit
  return *g;
}

// The caller must hold G().mu; taking it here would deadlock, since std::mutex is not recursive.
// The environment is read only when no outputs exist yet.
Outputs& OutputsLocked() {
  if (!G().outputs) G().outputs = Build(FromProcessEnv(), -1);
  return *G().outputs;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    default: return "OFF";
  }
}

std::optional<Level> ParseLevel(std::string_view s) {
  auto l = Lower(Trim(s));
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off" || l == "none") return Level::Off;
  return std::nullopt;
}

Level Settings::LevelFor(std::string_view logger) const {
  // std::less<> lets the map search with a string_view without building a string. The match is
  // exact, so an entry for "p2p" does not cover "p2p.x".
  auto it = per_logger.find(logger);
  return it == per_logger.end() ? default_level : it->second;
}

// A variable that the lookup does not find leaves its default in place. Each value stays alive in
// its `v` while the views made by Split are in use.
Settings ParseSettings(const std::function<std::optional<std::string>(const char*)>& getenv,
                       std::vector<std::string>* problems) {
  Settings s;
  auto problem = [&](std::string p) {
    if (problems) problems->push_back(std::move(p));
  };
  if (auto v = getenv("ND_LOG_LEVEL")) {
    // Entries apply from left to right and a later one wins: "info,warn" ends with the default
    // Warn, while "dnsaddr=info,error" sets dnsaddr to Info and the default to Error.
    for (auto item : Split(*v, ',')) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto l = ParseLevel(item)) s.default_level = *l;
        else problem(fmt::format("ND_LOG_LEVEL: unknown level \"{}\"", std::string(item)));
        continue;
      }
      auto name = Trim(item.substr(0, eq));
      auto l = ParseLevel(item.substr(eq + 1));
      if (name.empty() || !l) {
        problem(fmt::format("ND_LOG_LEVEL: bad entry \"{}\"", std::string(item)));
        continue;
      }
      s.per_logger[std::string(name)] = *l;
    }
  }
  if (auto v = getenv("ND_LOG_FORMAT")) {
    auto f = Lower(Trim(*v));
    if (f == "color" || f == "colour" || f == "colored" || f == "coloured") {
      // Marking the format as explicit stops FromProcessEnv from replacing it after its terminal
      // check.
      s.format = Format::Color, s.color_explicit = true;
    } else if (f == "plain" || f == "text") {
      s.format = Format::Plain, s.color_explicit = true;
    } else if (f == "json") {
      s.format = Format::Json, s.color_explicit = true;
    } else if (!f.empty()) {
      problem(fmt::format("ND_LOG_FORMAT: unknown format \"{}\"", *v));
    }
  }
  if (auto v = getenv("ND_LOG_OUTPUT")) {
    // A variable that is set replaces the default stderr instead of adding to it, so "none" leaves
    // no stream.
    s.streams.clear();
    for (auto item : Split(*v, ',')) {
      auto st = Lower(item);
      if (st == "stdout" || st == "stderr") s.streams.push_back(st);
      else if (st != "none") problem(fmt::format("ND_LOG_OUTPUT: unknown stream \"{}\"", st));
    }
  }
  if (auto v = getenv("ND_LOG_FILE")) s.file = std::string(Trim(*v));
  if (auto v = getenv("ND_LOG_URL")) s.url = std::string(Trim(*v));
  if (auto v = getenv("ND_LOG_LABELS")) {
    for (auto item : Split(*v, ',')) {
      // The first '=' splits the entry: "q=a=b" gives the key "q" and the value "a=b". The value
      // may be empty, the key may not.
      auto eq = item.find('=');
      if (eq == std::string_view::npos || Trim(item.substr(0, eq)).empty()) {
        problem(fmt::format("ND_LOG_LABELS: bad entry \"{}\"", std::string(item)));
        continue;
      }
      s.labels.emplace_back(std::string(Trim(item.substr(0, eq))), std::string(Trim(item.substr(eq + 1))));
    }
  }
  return s;
}

std::string NowText() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  // Fills a local struct, unlike localtime, whose shared buffer other threads could overwrite.
  localtime_r(&secs, &tm);
  // Seconds east of UTC. The sign is taken off first so that the division works on a positive
  // number: -12600 gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, sign, off / 3600, (off % 3600) / 60);
}

std::string FormatLine(const Record& r, std::string_view ts, Format format,
                       const std::vector<std::pair<std::string, std::string>>& labels) {
  std::string caller = fmt::format("{}:{}", BaseName(r.file), r.line);
  std::string out;
  if (format == Format::Json) {
    out = "{\"level\":";
    // Minimal escaping keeps <, > and & readable in the log; the level name is in lower case only
    // in this format.
    json::AppendString(out, Lower(LevelName(r.level)), json::Escape::kMinimal);
    out += ",\"ts\":";
    json::AppendString(out, ts, json::Escape::kMinimal);
    out += ",\"logger\":";
    json::AppendString(out, r.logger, json::Escape::kMinimal);
    out += ",\"caller\":";
    json::AppendString(out, caller, json::Escape::kMinimal);
    out += ",\"msg\":";
    json::AppendString(out, r.msg, json::Escape::kMinimal);
    for (auto& [k, v] : labels) {
      out.push_back(',');
      json::AppendString(out, k, json::Escape::kMinimal);
      out.push_back(':');
      json::AppendString(out, v, json::Escape::kMinimal);
    }
    out.push_back('}');
    return out;
  }
  std::string level(LevelName(r.level));
  // The reset follows the level word at once, so the rest of the line keeps the terminal's own
  // colour.
  if (format == Format::Color) level = fmt::format("{}{}\x1b[0m", LevelColor(r.level), level);
  out = fmt::format("{}\t{}\t{}\t{}\t{}", ts, level, r.logger, caller, r.msg);
  for (auto& [k, v] : labels) out += fmt::format("\t{}={}", k, v);
  return out;
}

// Does not check the level itself; the LOG_ macros call Enabled first, which also saves formatting
// a message that would be dropped.
void Logger::Log(Level l, const char* file, int line, std::string_view msg) const {
  std::shared_ptr<spdlog::logger> tty, rest;
  Format format;
  std::vector<std::pair<std::string, std::string>> labels;
  {
    // Only the copying happens under the lock, so a slow output does not hold up Named. The
    // shared_ptr copies keep the spdlog loggers alive if ResetForTest swaps the outputs meanwhile.
    std::lock_guard lk(G().mu);
    auto& o = OutputsLocked();
    tty = o.tty, rest = o.rest, format = o.settings.format, labels = o.settings.labels;
  }
  // The record holds views of the name and message, which last for this call. A string_view must
  // not be built from a null pointer, so a null file becomes "".
  Record r{l, name_, file ? file : "", line, msg};
  // Taken once, so both outputs show the same time.
  auto ts = NowText();
  // As a single argument the line is not read as a format string, so braces in a message stay as
  // they are. The info level is only spdlog's; the real one is in the text.
  if (tty) tty->info(FormatLine(r, ts, format, labels));
  if (rest) rest->info(FormatLine(r, ts, format == Format::Color ? Format::Plain : format, labels));
}

Logger& Named(std::string_view name) {
  // Held over both search and insertion, so two threads that ask for the same new name get one
  // object.
  std::lock_guard lk(G().mu);
  auto it = G().loggers.find(std::string(name));
  if (it != G().loggers.end()) return *it->second;
  auto& o = OutputsLocked();
  auto lg = std::make_unique<Logger>(std::string(name), o.settings.LevelFor(name));
  // Taken before the move, which empties `lg` but leaves the Logger at its address.
  auto& ref = *lg;
  G().loggers.emplace(std::string(name), std::move(lg));
  return ref;
}

void ResetForTest(const Settings& s, int sink_fd) {
  std::lock_guard lk(G().mu);
  G().outputs = Build(s, sink_fd);
  // Each logger keeps its own copy of its level, so loggers already handed out would go on
  // filtering by the old settings without this.
  for (auto& [name, lg] : G().loggers) lg->SetLevel(s.LevelFor(name));
}

}  // namespace logging
