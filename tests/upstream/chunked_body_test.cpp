/*
 * Checks a decoder for chunked transfer coding that takes its input a slice at a time. The helper
 * feeds it slices, collects the payload the decoder passes to a callback, and records its final
 * state and how many input bytes it would not take. A table of well-formed, cut and malformed
 * bodies is run whole, one byte at a time and in 7-byte slices, so each result must hold however
 * the input is split. A second test covers a caller that reads chunk data into its own storage and
 * reports it through data_taken.
 */
#include "upstream/chunked_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ChunkCase {
  const char* name;
  std::string in;
  std::string payload;
  ChunkedBody::State state;
  size_t left_over;  // bytes after the end of the body, not taken
};

// Feeds `in` in pieces of `piece` bytes; the payload, the state and the
// bytes not taken.
struct Fed {
  std::string payload;
  ChunkedBody::State state;
  size_t left_over;
};
// A return below the slice length means the decoder stopped, either at the end of the body or on
// an error. left_over then counts the untaken rest of that slice plus every slice never fed. For
// "2\r\nhi\r\n0\r\n\r\nHTTP/1.1" the decoder stops after the blank line, which leaves the 8 bytes
// of HTTP/1.1.
Fed feed(const std::string& in, size_t piece) {
  ChunkedBody b;
  // Starts in SIZE with nothing left over, so a case that never stops early reports 0.
  Fed f{"", ChunkedBody::SIZE, 0};
  for (size_t at = 0; at < in.size(); at += piece) {
    const size_t n = std::min(piece, in.size() - at);
    const size_t took =
        b.feed(in.data() + at, n, [&](const char* p, size_t k) { f.payload.append(p, k); });
    if (took < n) {
      f.left_over = in.size() - at - took;
      break;
    }
  }
  f.state = b.state();
  return f;
}

TEST(ChunkedBody, Table) {
  // With "5;" in front, this makes a size line of exactly kMaxLine bytes, which is accepted; one
  // more 'e' gives the "too long" case.
  const std::string line_max(ChunkedBody::kMaxLine - 2, 'e');
  std::string long_trailer = "0\r\n";
  // Trailer lines of 99 bytes each are added until the trailer is past kMaxTrailer. The decoder
  // takes the 3 bytes of "0\r\n" and kMaxTrailer + 1 trailer bytes, then turns BAD, which gives
  // the expected left_over.
  while (long_trailer.size() < ChunkedBody::kMaxTrailer + 200)
    long_trailer += "X-Pad: " + std::string(90, 'p') + "\r\n";
  long_trailer += "\r\n";
  // FFFFFFFFFFFF is accepted and 1000000000001 refused, so the size bound lies between these two
  // values. An empty, non-hex, junk-suffixed, negative, space-led or oversized size is found bad
  // only at its line feed, so exactly the bytes after that line are left over.
  const std::vector<ChunkCase> cases = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", ChunkedBody::DONE, 0},
      {"several chunks, hex sizes in both cases",
       "3\r\nabc\r\na\r\n0123456789\r\nB\r\nABCDEFGHIJK\r\n0\r\n\r\n", "abc0123456789ABCDEFGHIJK",
       ChunkedBody::DONE, 0},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello", ChunkedBody::DONE, 0},
      {"extensions skipped", "5;name=val;x=\"a;b\"\r\nhello\r\n0;last\r\n\r\n", "hello",
       ChunkedBody::DONE, 0},
      {"white space before an extension", "5 \t;a=b\r\nhello\r\n0 \r\n\r\n", "hello",
       ChunkedBody::DONE, 0},
      {"trailers skipped", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", "hello",
       ChunkedBody::DONE, 0},
      {"bare line feeds", "5\nhello\n0\nT: 1\n\n", "hello", ChunkedBody::DONE, 0},
      {"bytes after the body are left", "2\r\nhi\r\n0\r\n\r\nHTTP/1.1", "hi", ChunkedBody::DONE, 8},
      {"longest size line", "5;" + line_max + "\r\nhello\r\n0\r\n\r\n", "hello", ChunkedBody::DONE,
       0},
      {"largest chunk size", "FFFFFFFFFFFF\r\nab", "ab", ChunkedBody::DATA, 0},
      {"cut inside a chunk", "5\r\nhel", "hel", ChunkedBody::DATA, 0},
      {"cut inside the trailer", "1\r\nx\r\n0\r\nT: 1\r\n", "x", ChunkedBody::TRAILER, 0},
      {"empty size line", "\r\nhello", "", ChunkedBody::BAD, 5},
      {"no hex digit", "x\r\nhello", "", ChunkedBody::BAD, 5},
      {"junk after the size", "5x\r\nhello", "", ChunkedBody::BAD, 5},
      {"negative size", "-5\r\nhello", "", ChunkedBody::BAD, 5},
      {"white space before the size", " 5\r\nhello", "", ChunkedBody::BAD, 5},
      {"size beyond the bound", "1000000000001\r\nx", "", ChunkedBody::BAD, 1},
      {"size beyond 64 bits", "FFFFFFFFFFFFFFFFFFFFFFFF\r\nx", "", ChunkedBody::BAD, 1},
      {"size line too long", "5;" + line_max + "e\r\nhello", "", ChunkedBody::BAD, 6},
      {"chunk longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", "hello", ChunkedBody::BAD, 7},
      {"CR without LF after a chunk", "5\r\nhello\rX0\r\n\r\n", "hello", ChunkedBody::BAD, 5},
      {"trailer without end", long_trailer, "", ChunkedBody::BAD,
       long_trailer.size() - 3 - ChunkedBody::kMaxTrailer - 1},
  };
  for (const auto& c : cases) {
    // The same case runs whole, in single bytes and in 7-byte slices; any state carried wrongly
    // across a slice boundary shows up as a mismatch in one of the three runs.
    for (size_t piece : {c.in.size(), size_t(1), size_t(7)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Fed f = feed(c.in, piece);
      EXPECT_EQ(f.payload, c.payload);
      EXPECT_EQ(f.state, c.state);
      EXPECT_EQ(f.left_over, c.left_over);
    }
  }
}

TEST(ChunkedBody, PayloadReadPastTheDecoderIsAccountedFor) {
  ChunkedBody b;
  std::string payload;
  auto sink = [&](const char* p, size_t n) { payload.append(p, n); };
  EXPECT_EQ(b.data_left(), 0u);
  // Size 8 with an extension, then 2 of its bytes: all 7 input bytes are taken and 6 chunk bytes
  // are still owed.
  ASSERT_EQ(b.feed("8;x\r\nab", 7, sink), 7u);
  EXPECT_EQ(payload, "ab");
  EXPECT_EQ(b.data_left(), 6u);
  // After the owed chunk bytes are reported as read, the decoder waits for the CRLF that ends the
  // chunk.
  b.data_taken(6);  // the caller read "cdefgh" into its own storage
  EXPECT_EQ(b.data_left(), 0u);
  EXPECT_EQ(b.state(), ChunkedBody::DATA_END);
  ASSERT_EQ(b.feed("\r\n0\r\n\r\n", 7, sink), 7u);
  EXPECT_TRUE(b.done());
  // The 6 bytes the caller read itself never pass through the sink, so the payload is still "ab".
  EXPECT_EQ(payload, "ab");
}

}  // namespace
