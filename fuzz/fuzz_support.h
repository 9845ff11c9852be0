#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Shared pieces of the fuzz targets.

// Silences the program's log lines (they would drown the fuzzer's output) and
// ignores SIGPIPE. Call once, from LLVMFuzzerInitialize.
void fuzz_quiet();

// A connected pair of local sockets; both ends closed on destruction.
// SOCK_SEQPACKET keeps the writer's pieces apart, so the reader's single reads
// see exactly the segmentation the input asks for.
struct SocketPair {
  explicit SocketPair(int type);
  ~SocketPair();
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  int ours = -1;    // the end the code under test reads
  int theirs = -1;  // the end the fuzzer writes
  // Writes all bytes (as one record for SOCK_SEQPACKET); aborts on failure.
  void send(const std::string& bytes);
  // No more bytes from the peer: the reader sees end of stream.
  void end_input();
  // Everything the code under test wrote to its end, without waiting.
  std::string drain();
};

// The input cut at every occurrence of `sep` (the separator is dropped).
std::vector<std::string> cut(const std::string& input, const std::string& sep);

// Aborts with a message when `ok` is false: a broken property is a finding.
void fuzz_check(bool ok, const char* what);

// The request the upstream client would send for `url`, when it accepts the
// URL at all: aborts when its request line or Host header holds a control
// byte or a space beyond the two that part the line, when the head has more
// or fewer lines than the client writes, or when a fragment would be sent.
void check_request_bytes(const std::string& url);
