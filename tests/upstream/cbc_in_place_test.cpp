// Encrypted bodies decrypted in block storage: every byte as the one-shot
// decryption has it, whatever the read sizes, the body's length, where the
// blocks of the buffer end, and where a body is cut and resumed.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "buffer/cbuffer.h"
#include "support/log_capture.h"
#include "ucurl_fixture.h"
#include "upstream/ucurl.h"

namespace {

const std::string kKey = "0123456789abcdef";
const std::string kIv = "fedcba9876543210";

// A connection that hands out `bytes` in reads of the listed sizes (the last
// size repeats), then reports the peer's close.
class ScriptedTransport : public Transport {
 public:
  ScriptedTransport(std::string bytes, std::vector<size_t> reads)
      : bytes_(std::move(bytes)), reads_(reads.begin(), reads.end()) {}
  bool connect(const std::string&, int, long) override { return true; }
  IoResult send(const char*, size_t n, long) override { return {IoStatus::DATA, n}; }
  IoResult receive(char* dst, size_t len, long) override {
    if (pos_ >= bytes_.size()) return {IoStatus::CLOSED, 0};
    size_t n = std::min({len, bytes_.size() - pos_, reads_.front()});
    if (reads_.size() > 1) reads_.pop_front();
    memcpy(dst, bytes_.data() + pos_, n);
    pos_ += n;
    return {IoStatus::DATA, n};
  }
  void close() override {}
  int fd() const override { return -1; }

 private:
  std::string bytes_;
  std::deque<size_t> reads_;
  size_t pos_ = 0;
};

struct Body {
  Body(std::string h, std::string r, std::vector<size_t> rd, uint64_t len,
       std::string cr = std::string(), uint64_t f = 0)
      : head(std::move(h)), rest(std::move(r)), reads(std::move(rd)), length(len),
        range(std::move(cr)), from(f) {}
  std::string head;  // came with the response head
  std::string rest;  // read from the connection
  std::vector<size_t> reads;
  uint64_t length;    // Content-Length
  std::string range;  // Content-Range, empty for a whole body
  uint64_t from;      // where the request asked to start
};

bool read_body(UCurl& u, CBuffer& cb, const Body& b, bool resume) {
  u.http11 = 1;
  u.headers = {{"Content-Length", std::to_string(b.length)}};
  if (!b.range.empty()) u.headers.push_back({"Content-Range", b.range});
  u.requested_from = b.from;
  u.transport.reset(new ScriptedTransport(b.rest, b.reads));
  std::string head = b.head;
  size_t n = 0;
  return u.get_read_body(&head, nullptr, &cb, &n, kKey, nullptr, resume, kIv);
}

// The whole ciphertext after `head_bytes` that came with the head.
std::string decrypt_whole(const std::string& cipher, size_t head_bytes, std::vector<size_t> reads,
                          const std::string& before = std::string()) {
  UCurl u;
  CBuffer cb;
  cb.write(before.data(), before.size());
  Body b{cipher.substr(0, head_bytes), cipher.substr(head_bytes), reads, cipher.size()};
  EXPECT_TRUE(read_body(u, cb, b, false));
  EXPECT_FALSE(u.cipher.active());
  return drain(cb);
}

TEST(CbcInPlace, EveryLengthAroundBlocksReadUnitsAndBufferBlocks) {
  const size_t lengths[] = {0,      1,      15,     16,     17,     31,      32,      33,
                            65519,  65520,  65535,  65536,  65537,  131055,  131056,  131071,
                            131072, 524271, 524272, 524287, 524288, 524289,  1048576 + 5};
  // Bytes already in the buffer put the blocks' ends at other places of the body.
  const size_t before[] = {0, 7, BLOCK_SIZE - 40, BLOCK_SIZE - 16};
  for (size_t len : lengths) {
    const std::string plain = random_bytes(len, static_cast<uint32_t>(len));
    const std::string cipher = encrypt(plain, kKey, kIv);
    for (size_t pre : before) {
      SCOPED_TRACE(std::to_string(len) + " bytes after " + std::to_string(pre));
      const std::string lead(pre, 'p');
      EXPECT_TRUE(decrypt_whole(cipher, 0, {UCURL_READ_UNIT}, lead) == lead + plain);
    }
    SCOPED_TRACE(std::to_string(len) + " bytes in reads of 65536 + 5");
    EXPECT_TRUE(decrypt_whole(cipher, 0, {65541}) == plain);
  }
}

TEST(CbcInPlace, ReadsSplitAtEveryOffset) {
  const std::string plain = random_bytes(100, 1);
  const std::string cipher = encrypt(plain, kKey, kIv);  // 112 bytes
  for (size_t at = 1; at < cipher.size(); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    EXPECT_EQ(decrypt_whole(cipher, 0, {at, cipher.size()}), plain);
    EXPECT_EQ(decrypt_whole(cipher, at, {cipher.size()}), plain);
    EXPECT_EQ(decrypt_whole(cipher, 0, {at}), plain);
  }
  for (size_t one = 1; one < 20; ++one) {
    SCOPED_TRACE("reads of " + std::to_string(one));
    EXPECT_EQ(decrypt_whole(cipher, 0, {one}), plain);
  }
}

// The last block is released only with the next ciphertext or at the end:
// until then it may be the padding.
TEST(CbcInPlace, CutBodyReleasesItsWholeBlocksButTheLast) {
  const std::string plain = random_bytes(100, 2);
  const std::string cipher = encrypt(plain, kKey, kIv);
  for (size_t cut = 0; cut < cipher.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut));
    LogCapture cap;
    UCurl u;
    CBuffer cb;
    Body b{"", cipher.substr(0, cut), {7}, cipher.size()};
    EXPECT_FALSE(read_body(u, cb, b, false));
    const size_t whole = cut / 16 * 16;
    EXPECT_EQ(drain(cb), plain.substr(0, whole > 16 ? whole - 16 : 0));
    EXPECT_TRUE(u.cipher.active());
    EXPECT_EQ(cap.err(), std::vector<std::string>{"Body ended after " + std::to_string(cut) +
                                                  " of " + std::to_string(cipher.size()) +
                                                  " bytes"});
  }
}

TEST(CbcInPlace, ResumedBodyGoesOnFromWhereTheCutOneStopped) {
  struct Case {
    size_t length;
    size_t cut;
  };
  std::vector<Case> cases;
  for (size_t cut = 1; cut < 112; ++cut) cases.push_back({100, cut});
  for (size_t cut : {size_t{300000}, BLOCK_SIZE - 1, BLOCK_SIZE, BLOCK_SIZE + 17})
    cases.push_back({1 << 20, cut});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " cut at " + std::to_string(c.cut));
    const std::string plain = random_bytes(c.length, 3);
    const std::string cipher = encrypt(plain, kKey, kIv);
    const uint64_t total = cipher.size();
    UCurl u;
    CBuffer cb;
    LogCapture cap;
    EXPECT_FALSE(read_body(u, cb, {"", cipher.substr(0, c.cut), {65536}, total}, false));
    std::string got = drain(cb);
    Body rest{"", cipher.substr(c.cut), {65536}, total - c.cut,
              "bytes " + std::to_string(c.cut) + "-" + std::to_string(total - 1) + "/" +
                  std::to_string(total),
              c.cut};
    EXPECT_TRUE(read_body(u, cb, rest, true));
    got += drain(cb);
    EXPECT_TRUE(got == plain);
    EXPECT_EQ(u.body_position, total);
  }
}

// Whatever is wrong with the end, the whole blocks before the last one are
// delivered and nothing after them: no guess at where the plaintext ends.
TEST(CbcInPlace, BadEndYieldsNothingOfTheLastBlock) {
  const std::string plain = random_bytes(40, 4);
  const std::string good = encrypt(plain, kKey, kIv);  // 48 bytes, pad 8
  // Ciphertext whose last block decrypts to the given plaintext block.
  auto ending_in = [&](const std::string& last) {
    std::string p = plain.substr(0, 32) + last;
    std::string c = encrypt(p, kKey, kIv);
    return c.substr(0, 48);  // drop the block of padding encrypt added
  };
  struct Case {
    std::string name;
    std::string cipher;
    size_t delivered;
  };
  const std::vector<Case> cases = {
      {"pad byte 0", ending_in(std::string(15, 'x') + '\0'), 32},
      {"pad byte 17", ending_in(std::string(15, 'x') + '\x11'), 32},
      {"pad bytes differ", ending_in(std::string(12, 'x') + "\x04\x04\x03\x04"), 32},
      {"a byte missing", good.substr(0, 47), 16},
      {"a byte too many", good + "z", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    EXPECT_EQ(decrypt_whole(c.cipher, 0, {UCURL_READ_UNIT}), plain.substr(0, c.delivered));
    EXPECT_EQ(cap.err(), std::vector<std::string>{});
  }
  // A whole block of padding, and padding of one byte, are stripped exactly.
  for (size_t len : {size_t{32}, size_t{47}}) {
    const std::string p = random_bytes(len, 5);
    EXPECT_EQ(decrypt_whole(encrypt(p, kKey, kIv), 0, {UCURL_READ_UNIT}), p);
  }
}

TEST(CbcInPlace, InspectedStartSeesPlaintextAndMayChangeIt) {
  for (size_t len : {size_t{20}, size_t{187}, size_t{188}, size_t{5000}}) {
    SCOPED_TRACE(len);
    const std::string plain = random_bytes(len, 6);
    const std::string cipher = encrypt(plain, kKey, kIv);
    UCurl u;
    CBuffer cb;
    std::string seen;
    u.inspect_plaintext = [&](std::string* p) {
      seen = *p;
      (*p)[0] = static_cast<char>((*p)[0] ^ 0x47);
    };
    EXPECT_TRUE(read_body(u, cb, {"", cipher, {33}, cipher.size()}, false));
    ASSERT_GE(seen.size(), std::min<size_t>(len, 188));
    EXPECT_EQ(seen, plain.substr(0, seen.size()));
    std::string want = plain;
    want[0] = static_cast<char>(want[0] ^ 0x47);
    EXPECT_EQ(drain(cb), want);
  }
}

}  // namespace

namespace {

// The buffer's writer-side filter comes after decryption: it is shown only
// final plaintext, never the carried tail, whatever it holds back itself.
TEST(CbcInPlace, BufferFilterSeesOnlyFinalPlaintext) {
  for (size_t len : {size_t{0}, size_t{15}, size_t{100}, size_t{700000}}) {
    for (size_t read : {size_t{1}, size_t{29}, UCURL_READ_UNIT}) {
      if (len > 1000 && read < 1000) continue;
      SCOPED_TRACE(std::to_string(len) + " bytes in reads of " + std::to_string(read));
      const std::string plain = random_bytes(len, 7);
      const std::string cipher = encrypt(plain, kKey, kIv);
      UCurl u;
      CBuffer cb;
      // Position in the stream of the first byte shown; holds back 5 bytes each time.
      uint64_t shown_at = 0;
      bool all_plain = true;
      cb.filter = [&](char* p, uint64_t n, bool final) -> uint64_t {
        if (std::string(p, n) != plain.substr(shown_at, n)) all_plain = false;
        const uint64_t out = final || n < 5 ? (final ? n : 0) : n - 5;
        shown_at += out;
        return out;
      };
      EXPECT_TRUE(read_body(u, cb, {"", cipher, {read}, cipher.size()}, false));
      cb.flush_held();
      EXPECT_TRUE(all_plain);
      EXPECT_TRUE(drain(cb) == plain);
    }
  }
}

}  // namespace
