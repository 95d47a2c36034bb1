#pragma once
// The process's standard log: one line per message on standard error,
//   "2006/01/02 15:04:05 file.cpp:42: message\n"
// in local time, with the base name of the logging statement's source file. A newline is
// added only when the message lacks one. Each line is written with one write(2) under a
// lock, so lines from concurrent threads never interleave.
#include <string_view>

#include <fmt/format.h>

namespace core::stdlog {

void Write(const char* file, int line, std::string_view message);

// Where lines go; standard error unless a test redirects it. Not thread-safe to change
// while others log.
void SetFd(int fd);

[[noreturn]] void Fatal(const char* file, int line, std::string_view message);

}  // namespace core::stdlog

#define STDLOG(...) ::core::stdlog::Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define STDLOG_FATAL(...) ::core::stdlog::Fatal(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
