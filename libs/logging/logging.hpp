#pragma once
// Named structured loggers.
//
// A logger is identified by its name ("dnsaddr", ...). Each message becomes one line
//   2026-12-15T16:03:04.123+01:00<TAB>WARN<TAB>dnsaddr<TAB>dnsaddr.cpp:42<TAB>message
// or, in the JSON format, one object with the keys "level", "ts", "logger", "caller",
// "msg" (plus any extra labels). The default level is ERROR. The settings come from the
// environment, read once when the first logger is made (see README.md in this folder).
//
// Contracts:
//  - Named() returns a logger that lives for the whole process; the same name gives the
//    same object. Loggers are safe to use from any number of threads.
//  - Lines are written whole; lines of concurrent threads never interleave.
//  - Logging never throws and never fails the caller: an unreachable output is dropped.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace spdlog {
class logger;
}

namespace logging {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3, Off = 4 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level l);
// Accepts debug/info/warn/warning/error/off in any letter case.
std::optional<Level> ParseLevel(std::string_view s);

enum class Format { Color, Plain, Json };

struct Settings {
  Level default_level = Level::Error;
  std::map<std::string, Level, std::less<>> per_logger;  // exact logger names
  Format format = Format::Plain;
  bool color_explicit = false;             // ND_LOG_FORMAT named a format
  std::vector<std::string> streams = {"stderr"};  // "stdout", "stderr"
  std::string file;                        // also append to this file when set
  std::string url;                         // file://PATH, udp://HOST:PORT, tcp://HOST:PORT
  std::vector<std::pair<std::string, std::string>> labels;  // added to every line

  Level LevelFor(std::string_view logger) const;
};

// Parses the settings from an environment lookup (name -> value or nullopt). Bad values
// are reported in `problems` and otherwise ignored, so a typo never silences errors.
Settings ParseSettings(const std::function<std::optional<std::string>(const char*)>& getenv,
                       std::vector<std::string>* problems = nullptr);

// One formatted line without the trailing newline. `ts` is the local time text.
struct Record {
  Level level;
  std::string_view logger;
  std::string_view file;  // the caller's source path; only the base name is kept
  int line;
  std::string_view msg;
};
std::string FormatLine(const Record& r, std::string_view ts, Format format,
                       const std::vector<std::pair<std::string, std::string>>& labels);
// Local time in ISO 8601 with milliseconds and a numeric zone offset.
std::string NowText();

class Logger {
 public:
  Logger(std::string name, Level level) : name_(std::move(name)), level_(level) {}
  const std::string& Name() const { return name_; }
  bool Enabled(Level l) const { return l >= level_.load(std::memory_order_relaxed) && l != Level::Off; }
  void SetLevel(Level l) { level_.store(l, std::memory_order_relaxed); }
  void Log(Level l, const char* file, int line, std::string_view msg) const;

 private:
  std::string name_;
  std::atomic<Level> level_;
};

// The logger of that name, made on first use with the process's settings.
Logger& Named(std::string_view name);

// For tests: replaces the process's settings and, when `sink_fd` >= 0, writes every line
// to that file descriptor instead of the configured outputs. Existing loggers take the
// levels of the new settings.
void ResetForTest(const Settings& s, int sink_fd = -1);

}  // namespace logging

#define ND_LOG_AT(lg, lvl, ...)                                                       \
  do {                                                                                \
    const ::logging::Logger& nd_log_l_ = (lg);                                        \
    if (nd_log_l_.Enabled(lvl)) nd_log_l_.Log(lvl, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define LOG_DEBUG(lg, ...) ND_LOG_AT(lg, ::logging::Level::Debug, __VA_ARGS__)
#define LOG_INFO(lg, ...) ND_LOG_AT(lg, ::logging::Level::Info, __VA_ARGS__)
#define LOG_WARN(lg, ...) ND_LOG_AT(lg, ::logging::Level::Warn, __VA_ARGS__)
#define LOG_ERROR(lg, ...) ND_LOG_AT(lg, ::logging::Level::Error, __VA_ARGS__)
