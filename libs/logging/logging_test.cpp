/*
 * Checks the settings parser, the line formats and the whole path from a log macro to an output.
 * The parser reads from a map in place of the real environment. The end-to-end tests use
 * ResetForTest to point the process-wide outputs at a temporary file or a loopback UDP socket; as
 * that state is shared, each of them sets it before it logs.
 */
#include "logging/logging.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace {

logging::Settings Parse(std::map<std::string, std::string> env, std::vector<std::string>* problems = nullptr) {
  return logging::ParseSettings(
      [&](const char* n) -> std::optional<std::string> {
        auto it = env.find(n);
        // A name missing from the map gives nullopt, like an unset variable, which differs from
        // one set to an empty text.
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      problems);
}

TEST(LoggingSettings, DefaultsAreErrorOnStderr) {
  auto s = Parse({});
  EXPECT_EQ(s.default_level, logging::Level::Error);
  EXPECT_EQ(s.LevelFor("dnsaddr"), logging::Level::Error);
  EXPECT_EQ(s.streams, std::vector<std::string>{"stderr"});
  EXPECT_TRUE(s.labels.empty());
}

TEST(LoggingSettings, LevelsGlobalAndPerLogger) {
  struct Case {
    std::string spec;
    logging::Level dnsaddr, other;
  };
  using L = logging::Level;
  // Each row gives the level expected for a logger that may have its own entry and for one that
  // has none. "p2p=debug" names neither, so both stay at the default Error.
  for (const auto& c : std::vector<Case>{
           {"info", L::Info, L::Info},
           {"dnsaddr=info,error", L::Info, L::Error},
           {"warn, dnsaddr=DEBUG", L::Debug, L::Warn},
           {"dnsaddr=warning", L::Warn, L::Error},
           {"p2p=debug", L::Error, L::Error},
           {"bogus,dnsaddr=info", L::Info, L::Error},  // a bad entry is skipped, not fatal
       }) {
    auto s = Parse({{"ND_LOG_LEVEL", c.spec}});
    EXPECT_EQ(s.LevelFor("dnsaddr"), c.dnsaddr) << c.spec;
    EXPECT_EQ(s.LevelFor("other"), c.other) << c.spec;
  }
  std::vector<std::string> problems;
  Parse({{"ND_LOG_LEVEL", "loud,x=y"}}, &problems);
  // One problem per entry: "loud" is no level, and "x=y" has a name but no valid level.
  EXPECT_EQ(problems.size(), 2u);
}

TEST(LoggingSettings, FormatStreamsFileUrlLabels) {
  // The upper-case format and the space before "run" show that letter case and blanks around items
  // do not matter.
  auto s = Parse({{"ND_LOG_FORMAT", "JSON"},
                  {"ND_LOG_OUTPUT", "stdout,stderr"},
                  {"ND_LOG_FILE", "/tmp/x.log"},
                  {"ND_LOG_URL", "udp://127.0.0.1:5140"},
                  {"ND_LOG_LABELS", "host=a, run=7"}});
  EXPECT_EQ(s.format, logging::Format::Json);
  EXPECT_EQ(s.streams, (std::vector<std::string>{"stdout", "stderr"}));
  EXPECT_EQ(s.file, "/tmp/x.log");
  EXPECT_EQ(s.url, "udp://127.0.0.1:5140");
  ASSERT_EQ(s.labels.size(), 2u);
  EXPECT_EQ(s.labels[1], (std::pair<std::string, std::string>{"run", "7"}));
  // "none" clears the default stderr and adds no stream.
  EXPECT_TRUE(Parse({{"ND_LOG_OUTPUT", "none"}}).streams.empty());
}

TEST(LoggingFormat, TabLineAndJson) {
  logging::Record r{logging::Level::Warn, "dnsaddr", "/src/libs/dnsaddr/dnsaddr.cpp", 42, "dial dot x failed:\"y\"\n"};
  EXPECT_EQ(logging::FormatLine(r, "2026-01-02T03:04:05.006+01:00", logging::Format::Plain, {}),
            "2026-01-02T03:04:05.006+01:00\tWARN\tdnsaddr\tdnsaddr.cpp:42\tdial dot x failed:\"y\"\n");
  // The label's tab must come out as an escape, and the level in lower case.
  EXPECT_EQ(logging::FormatLine(r, "T", logging::Format::Json, {{"host", "a\tb"}}),
            "{\"level\":\"warn\",\"ts\":\"T\",\"logger\":\"dnsaddr\",\"caller\":\"dnsaddr.cpp:42\","
            "\"msg\":\"dial dot x failed:\\\"y\\\"\\n\",\"host\":\"a\\tb\"}");
  auto colored = logging::FormatLine(r, "T", logging::Format::Color, {});
  // Looks only for the start of an escape sequence, so the choice of colours can change without
  // breaking the test.
  EXPECT_NE(colored.find("\x1b["), std::string::npos);
  EXPECT_NE(colored.find("WARN"), std::string::npos);
}

TEST(LoggingFormat, TimeIsIso8601WithMillisAndOffset) {
  // The time differs on each run, so only its shape is checked, from the first character to the
  // last.
  std::regex re(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)");
  EXPECT_TRUE(std::regex_match(logging::NowText(), re)) << logging::NowText();
}

TEST(LoggingEndToEnd, LevelsFilterAndLinesReachTheOutput) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  logging::Settings s;
  // "e2e.quiet" has no entry and falls back to Error, which is why its warning below must not
  // appear while the info line of "e2e.info" must.
  s.per_logger["e2e.info"] = logging::Level::Info;
  s.format = logging::Format::Plain;
  logging::ResetForTest(s, fileno(f));
  auto& quiet = logging::Named("e2e.quiet");
  auto& loud = logging::Named("e2e.info");
  EXPECT_EQ(&quiet, &logging::Named("e2e.quiet"));
  LOG_WARN(quiet, "suppressed {}", 1);
  LOG_ERROR(quiet, "kept {}", 2);
  LOG_DEBUG(loud, "suppressed {}", 3);
  LOG_INFO(loud, "fallback to dot {}", "223.5.5.5:853");
  std::fflush(f);
  // The sink writes through the same descriptor and leaves the shared file offset at the end, so
  // reading has to start over from the beginning.
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  EXPECT_EQ(out.find("suppressed"), std::string::npos) << out;
  // The search stops at the colon after the file name, so edits that move the log call do not
  // matter.
  EXPECT_NE(out.find("\tERROR\te2e.quiet\tlogging_test.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("\tINFO\te2e.info\tlogging_test.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("\tfallback to dot 223.5.5.5:853\n"), std::string::npos) << out;
  // Lines must stand in the order of the calls.
  EXPECT_LT(out.find("kept 2"), out.find("fallback to dot"));
}

}  // namespace

namespace {

TEST(LoggingEndToEnd, FileAndUdpOutputsGetPlainLinesWithLabels) {
  // A UDP collector on loopback.
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(u, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the system picks a free one; getsockname then reads it back for the
  // URL below.
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(u, reinterpret_cast<sockaddr*>(&addr), &len);
  // A lost datagram fails the test after five seconds instead of blocking it for good.
  timeval tv{5, 0};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  char path[] = "/tmp/logging-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed, because the sink opens the file by its path.
  close(fd);

  logging::Settings s;
  s.default_level = logging::Level::Warn;
  s.format = logging::Format::Color;  // streams only; files and URLs stay plain
  // Without streams only the file and URL outputs remain, and these must turn the Color format
  // into Plain.
  s.streams.clear();
  s.file = path;
  s.url = "udp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  s.labels = {{"run", "7"}};
  logging::ResetForTest(s);
  LOG_WARN(logging::Named("e2e.outputs"), "to {}", "everywhere");

  char buf[2048];
  auto n = recv(u, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string dgram(buf, static_cast<size_t>(n));
  EXPECT_NE(dgram.find("\tWARN\te2e.outputs\tlogging_test.cpp:"), std::string::npos) << dgram;
  EXPECT_NE(dgram.find("\tto everywhere\trun=7"), std::string::npos) << dgram;
  close(u);

  // Also returns the process to the default settings, with Error on stderr.
  logging::ResetForTest(logging::Settings{});  // closes the file
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("\tWARN\te2e.outputs\t"), std::string::npos) << line;
  EXPECT_EQ(line.find("\x1b["), std::string::npos) << line;
  unlink(path);
}

}  // namespace
