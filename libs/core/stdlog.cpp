/*
 * Builds a complete log line on the calling thread, then writes it to out_fd while holding mu, so
 * formatting never blocks other loggers. Fatal takes the same path before it ends the process.
 */
#include "core/stdlog.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace core::stdlog {

namespace {
std::mutex mu;
int out_fd = 2;

std::string Format(const char* file, int line, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string_view base(file);
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 2026/01.
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, base, line, message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}
}  // namespace

void SetFd(int fd) { out_fd = fd; }

void Write(const char* file, int line, std::string_view message) {
  std::string text = Format(file, line, message);
  std::lock_guard lk(mu);
  const char* p = text.data();
  size_t left = text.size();
  // A short write continues where it stopped, still under the lock; an error other than EINTR
  // drops the rest of the line.
  while (left > 0) {
    ssize_t n = ::write(out_fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Fatal(const char* file, int line, std::string_view message) {
  Write(file, line, message);
  // _Exit runs no atexit handlers or static destructors, which other threads might still depend
  // on.
  std::_Exit(1);
}

}  // namespace core::stdlog
