#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "upstream/header.h"
#include "upstream/proxy.h"

// What the command line asks the server to do.
struct Options {
  uint64_t max_buffer_size = 0;
  // IPv4 or IPv6 literal to listen on; empty: every local address.
  std::string listen;
  // Leaves out the front end's per-loop and per-request trace lines.
  bool quiet = false;
  // Requests for one live source share one engine (--share).
  bool share = false;
  // Added to every upstream request (--header), in the order given.
  std::vector<header> headers;
  // Every upstream request goes through it (--proxy); unset: the
  // environment's proxy variables decide.
  ProxyServer proxy;
  // MPEG-TS streams get one continuous timeline unless they ask otherwise.
  bool continuous_timestamps = false;
};

// The outcome of reading the command line: either run with `options`, or end at
// once with `exit_status` after writing `out` (standard output) and `err`
// (standard error).
struct CommandLine {
  bool run = false;
  Options options;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Exit status of every refused command line.
constexpr int kUsageExitStatus = 2;
// Exit status after a fatal listener error (socket, bind, listen, accept).
constexpr int kListenerFailedExitStatus = 1;

// `args` without the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

// A size in bytes with an optional K, M or G suffix (powers of 1024, either
// case): "16M" is 16777216. False with `why` set for anything else, for 0 and
// for sizes beyond 64 bits.
bool parse_size(const std::string& text, uint64_t* size, std::string* why);

// The help text, listing every option.
std::string usage_text();
