/*
 * Sends the log to a temporary file, runs logging statements and checks the bytes that arrive. The
 * descriptor is shared by the whole process, so threads started in a captured callback must be
 * joined before it returns, while the file is still the target.
 */
#include "core/stdlog.hpp"

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string Capture(auto fn) {
  // A file, not a pipe: a pipe would fill up with nobody reading it.
  FILE* f = tmpfile();
  core::stdlog::SetFd(fileno(f));
  fn();
  core::stdlog::SetFd(2);
  std::string out;
  // The log's writes moved the file offset to the end; reading has to start at the front.
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

TEST(StdLog, LineFormat) {
  std::string out = Capture([] {
    STDLOG("hello {}", 1);
    STDLOG("ends with newline\n");
  });
  // regex_match must cover the whole output, so a second newline after the message that already
  // has one would fail.
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} stdlog_test\.cpp:\d+: hello 1\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} stdlog_test\.cpp:\d+: ends with newline\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(StdLog, ConcurrentLinesDoNotInterleave) {
  std::string out = Capture([] {
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
      ts.emplace_back([t] {
        for (int i = 0; i < 200; i++) STDLOG("{}", std::string(500, static_cast<char>('a' + t)));
      });
    for (auto& t : ts) t.join();
  });
  size_t lines = 0, pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string_view l(out.data() + pos, nl - pos);
    // Each thread logs 500 copies of its own letter, 'a' to 'h', so a second letter in a line's
    // last 500 characters shows mixed output.
    std::string_view msg = l.substr(l.size() - 500);
    EXPECT_EQ(msg.find_first_not_of(msg[0]), std::string_view::npos);
    pos = nl + 1;
    lines++;
  }
  // 8 threads times 200 lines: none lost, none split.
  EXPECT_EQ(lines, 1600u);
}

}  // namespace
