/*
 * Tests the command-line parsing directly, without starting a process. parse_size turns a size
 * text with an optional K, M or G suffix into a byte count, or refuses it with a reason that
 * quotes the input. parse_command_line turns an argument list into a CommandLine. That result
 * either has run set with the parsed options, or has text for standard output or standard error
 * and an exit status. The tests check these fields: run, exit_status, out, err and options.
 */
#include "main/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Suffixes are binary multiples in either case, e.g. "100k" is 100 × 1024 = 102400; the limit is
// 2^64 − 1, so "17179869183G", which is (2^34 − 1) × 2^30, fits, while "17179869184G", which is
// 2^64, is refused.
TEST(SizeTest, SuffixesAndRefusals) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t size;
  } cases[] = {
      {"1000000", true, 1000000},
      {"1", true, 1},
      {" +42", true, 42},  // what a plain number always allowed
      {"16M", true, 16ull << 20},
      {"16m", true, 16ull << 20},
      {"100k", true, 102400},
      {"2G", true, 2ull << 30},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"17179869183G", true, 17179869183ull << 30},
      {"0", false, 0},
      {"0M", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"16MB", false, 0},
      {"16 M", false, 0},
      {"1.5G", false, 0},
      {"-5", false, 0},
      {"M", false, 0},
      {"16T", false, 0},
      {"18446744073709551616", false, 0},
      {"17179869184G", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // Starting at 7 lets each refused case prove that parse_size leaves the output untouched when
    // it fails; the reason must contain the input text in single quotes.
    uint64_t size = 7;
    std::string why;
    EXPECT_EQ(parse_size(c.text, &size, &why), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(size, c.size) << c.text;
    } else {
      EXPECT_EQ(size, 7u) << c.text;
      EXPECT_NE(why.find(std::string("'") + c.text + "'"), std::string::npos) << why;
    }
  }
}

// The size may come before or after the options, --listen takes its value as the next argument,
// after '=', or through -l, the address is kept as written including brackets, and "--" ends
// option parsing; a run leaves out and err empty.
TEST(CommandLineTest, RunsWithTheOptionsGiven) {
  struct Case {
    Args args;
    uint64_t size;
    std::string listen;
    bool quiet;
  } cases[] = {
      {{"1000000"}, 1000000, "", false},
      {{"16M", "--quiet"}, 16ull << 20, "", true},
      {{"-q", "1K"}, 1024, "", true},
      {{"--listen", "127.0.0.1", "2M"}, 2ull << 20, "127.0.0.1", false},
      {{"--listen=::1", "5"}, 5, "::1", false},
      {{"-l", "[::1]", "5"}, 5, "[::1]", false},
      {{"5", "--listen", "0.0.0.0"}, 5, "0.0.0.0", false},
      {{"--", "5"}, 5, "", false},
  };
  for (const Case& c : cases) {
    const CommandLine cl = parse_command_line(c.args);
    ASSERT_TRUE(cl.run) << c.args[0] << ": " << cl.err;
    EXPECT_EQ(cl.options.max_buffer_size, c.size) << c.args[0];
    EXPECT_EQ(cl.options.listen, c.listen) << c.args[0];
    EXPECT_EQ(cl.options.quiet, c.quiet) << c.args[0];
    EXPECT_EQ(cl.out, "");
    EXPECT_EQ(cl.err, "");
  }
}

// The one message that every refused --header gets, whether the value holds CR LF, the colon is
// missing or the name is Host.
const char* const kBadHeader =
    "streamproxy: invalid --header: expected 'Name: value' with a token name that the client does not "
    "write itself (Host, Connection, Range, framing) and a value without control characters";

TEST(CommandLineTest, HeadersAreKeptInOrder) {
  // Headers are kept in command-line order, -H and --header= act like --header, and the space
  // after the colon is optional and not part of the value, so "X-Token:abc" gives "abc".
  const CommandLine cl =
      parse_command_line({"--header", "Referer: http://portal/", "-H", "X-Token:abc", "--header=User-Agent: tv", "5"});
  ASSERT_TRUE(cl.run) << cl.err;
  ASSERT_EQ(cl.options.headers.size(), 3u);
  EXPECT_EQ(cl.options.headers[0].name, "Referer");
  EXPECT_EQ(cl.options.headers[0].value, "http://portal/");
  EXPECT_EQ(cl.options.headers[1].name, "X-Token");
  EXPECT_EQ(cl.options.headers[1].value, "abc");
  EXPECT_EQ(cl.options.headers[2].value, "tv");
}

TEST(CommandLineTest, TheProxyIsKept) {
  const CommandLine cl = parse_command_line({"--proxy", "http://u:p@10.0.0.1:3128", "5"});
  ASSERT_TRUE(cl.run) << cl.err;
  // shown() gives only host and port, leaving the user and password out of what is displayed;
  // without --proxy, set() is false.
  EXPECT_EQ(cl.options.proxy.shown(), "10.0.0.1:3128");
  EXPECT_EQ(cl.options.proxy.authorization, "Basic dTpw");
  EXPECT_FALSE(parse_command_line({"5"}).options.proxy.set());
}

// Every refusal ends with status 2, nothing on standard output and standard error ending in a
// newline; only its first line is compared, so further lines may follow. A missing size is
// reported even when the options given, such as --quiet or --listen ::1, parse.
TEST(CommandLineTest, RefusalsEndWithStatusTwoAndSayWhy) {
  struct Case {
    Args args;
    std::string err;  // first line of standard error
  } cases[] = {
      {{}, "Specify maximal buffer size"},
      {{"--quiet"}, "Specify maximal buffer size"},
      {{"--listen", "::1"}, "Specify maximal buffer size"},
      {{"abc"}, "streamproxy: invalid buffer size 'abc': expected a whole number of bytes, optionally with K, "
                "M or G (16M = 16 MiB)"},
      {{"0"}, "streamproxy: buffer size '0' is zero: the buffer must hold at least one byte"},
      {{"99999999999999999999"}, "streamproxy: buffer size '99999999999999999999' is out of range (at most "
                                 "2^64 - 1 bytes)"},
      {{"--frobnicate", "5"}, "streamproxy: unknown option '--frobnicate'"},
      {{"-x", "5"}, "streamproxy: unknown option '-x'"},
      {{"5", "--listen"}, "streamproxy: --listen needs ADDRESS"},
      {{"--listen", "localhost", "5"}, "streamproxy: --listen needs a numeric IPv4 or IPv6 address, not "
                                       "'localhost'"},
      {{"--listen", "300.1.1.1", "5"}, "streamproxy: --listen needs a numeric IPv4 or IPv6 address, not "
                                       "'300.1.1.1'"},
      {{"--listen=", "5"}, "streamproxy: --listen needs a numeric IPv4 or IPv6 address, not ''"},
      {{"--quiet=yes", "5"}, "streamproxy: --quiet takes no value"},
      {{"5", "6"}, "streamproxy: unexpected argument '6' after the size"},
      {{"--header", "X-A: b\r\nHost: evil", "5"}, kBadHeader},
      {{"-H", "No Colon", "5"}, kBadHeader},
      {{"--header=Host: other", "5"}, kBadHeader},
      {{"5", "--header"}, "streamproxy: --header needs 'NAME: VALUE'"},
      {{"--proxy", "https://secret:pw@proxy:3128", "5"}, "streamproxy: invalid --proxy: only http:// proxies are "
                                                        "supported"},
      {{"--proxy=http://secret:pw@proxy:99999", "5"}, "streamproxy: invalid --proxy: the proxy's port must be a "
                                                      "number from 1 to 65535"},
      {{"5", "--proxy"}, "streamproxy: --proxy needs http://[USER:PASSWORD@]HOST:PORT"},
  };
  for (const Case& c : cases) {
    const CommandLine cl = parse_command_line(c.args);
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_FALSE(cl.run) << name;
    EXPECT_EQ(cl.exit_status, 2) << name;
    EXPECT_EQ(cl.out, "") << name;
    // When err has no newline, find returns npos and substr keeps the whole string.
    EXPECT_EQ(cl.err.substr(0, cl.err.find('\n')), c.err) << name;
    EXPECT_EQ(cl.err.back(), '\n') << name;
  }
}
// The flag is off by default, and like --quiet it refuses an "=value" form with status 2.
TEST(CommandLineTest, ContinuousTimestampsIsAFlag) {
  EXPECT_FALSE(parse_command_line({"16M"}).options.continuous_timestamps);
  const CommandLine on = parse_command_line({"--continuous-timestamps", "16M"});
  EXPECT_TRUE(on.run);
  EXPECT_TRUE(on.options.continuous_timestamps);
  const CommandLine bad = parse_command_line({"--continuous-timestamps=yes", "16M"});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "streamproxy: --continuous-timestamps takes no value");
}

// --help wins over a bad size and over --version, printing the usage text on standard output with
// status 0, but an unknown option given with it is still refused with status 2.
TEST(CommandLineTest, HelpAndVersionWinOverEverythingButRefusals) {
  const std::string usage = usage_text();
  for (const Args& args : {Args{"--help"}, Args{"-h", "16M"}, Args{"abc", "--help"}, Args{"--help", "--version"}}) {
    const CommandLine cl = parse_command_line(args);
    EXPECT_FALSE(cl.run);
    EXPECT_EQ(cl.exit_status, 0);
    EXPECT_EQ(cl.out, usage) << args[0];
    EXPECT_EQ(cl.err, "");
  }
  // The usage text must name every option and the SIZE argument, and must show the example values
  // 16M and 127.0.0.1.
  for (const char* opt : {"--listen", "--header", "--proxy", "--continuous-timestamps", "--quiet", "--help",
                          "--version", "SIZE", "16M", "127.0.0.1"})
    EXPECT_NE(usage.find(opt), std::string::npos) << opt;

  const CommandLine v = parse_command_line({"--version"});
  EXPECT_FALSE(v.run);
  EXPECT_EQ(v.exit_status, 0);
  // rfind with a start position of 0 can only match at the very beginning, so this is a
  // starts-with test.
  EXPECT_EQ(v.out.rfind("streamproxy ", 0), 0u) << v.out;
  EXPECT_EQ(v.out.back(), '\n');
  // A bad option is still refused when help is asked for as well.
  EXPECT_EQ(parse_command_line({"--help", "--bogus"}).exit_status, 2);
}

}  // namespace
