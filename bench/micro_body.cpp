/*
 * Measures receiving an 8 MiB body through UCurl into a CBuffer over a real loopback TCP
 * connection, plain and AES-128-CBC encrypted, and the decryption alone for comparison. The body
 * and its ciphertext are built once up front, so each iteration only sends, receives and checks
 * that the buffer ends up holding exactly the plaintext length.
 */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "buffer/cbuffer.h"
#include "upstream/ucurl.h"

namespace {

// 8 << 20 is 8388608 bytes, a multiple of 16, so the ciphertext gains one whole padding block and
// is 8388624 bytes.
constexpr size_t kBody = 8 << 20;
const std::string kKey = "0123456789abcdef";

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 12));
  return s;
}

std::string encrypt(const std::string& plain) {
  const unsigned char iv[16] = {};
  // One block of room beyond the input, since the final call with EVP's default padding writes up
  // to 16 more bytes.
  std::string out(plain.size() + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0;
  int n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(kKey.data()), iv);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n1]), &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// A connected TCP pair on loopback: the upstream's side and the client's side.
struct LoopbackPair {
  int upstream = -1;
  int client = -1;
  LoopbackPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind picks a free port, and getsockname writes it back into a for
    // the connect.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(l);
      return;
    }
    client = socket(AF_INET, SOCK_STREAM, 0);
    // The connect completes against the listen backlog of 1 before accept runs, so one thread can
    // make both ends.
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
      upstream = accept(l, nullptr, nullptr);
    close(l);
  }
  ~LoopbackPair() {
    if (upstream >= 0) close(upstream);
    if (client >= 0) close(client);
  }
  bool ok() const { return upstream >= 0 && client >= 0; }
};

// One segment body per iteration through the client's block-buffer path, received
// over loopback TCP from a thread that plays the upstream. The CPU column is the
// receiving thread's: receive, decrypt when keyed, store into blocks, release them.
void BM_SegmentBody(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  const std::string plain = pattern(kBody);
  const std::string body = encrypted ? encrypt(plain) : plain;
  const std::string key = encrypted ? kKey : std::string();
  LoopbackPair pair;
  if (!pair.ok()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  UCurl u;
  u.adopt_connection(pair.client);
  pair.client = -1;  // the client owns and closes it now
  u.http11 = 1;
  // Content-Length is the size on the wire, which is the ciphertext when keyed, while the check
  // below expects the plaintext size in the buffer.
  u.headers = {header{"Content-Length", std::to_string(body.size())}};
  for (auto _ : state) {
    CBuffer cb;
    // The body is written from another thread because 8 MiB exceeds what the socket buffers hold;
    // a partial write loops on, and zero or an error ends the thread early.
    std::thread upstream([&] {
      size_t off = 0;
      while (off < body.size()) {
        ssize_t n = write(pair.upstream, body.data() + off, body.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    });
    std::string rbuf;
    size_t got = 0;
    const bool ok = u.get_read_body(&rbuf, nullptr, &cb, &got, key, nullptr, false);
    upstream.join();
    if (!ok || cb.size != plain.size()) {
      state.SkipWithError("segment not delivered whole");
      break;
    }
  }
  // Counts plaintext bytes in both modes, so the keyed and plain rows compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_SegmentBody)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The decryption alone, in the client's read units: the limit of the keyed path.
void BM_Aes128CbcDecrypt(benchmark::State& state) {
  const std::string in = encrypt(pattern(kBody));
  // 32 spare bytes, because a decrypt update may emit up to one block more than its input when it
  // releases a block it held back.
  std::vector<unsigned char> out(UCURL_READ_UNIT + 32);
  const unsigned char iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    // Re-initialised on each pass so every pass starts from the zero IV; with no final call, the
    // last block stays inside the context.
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(kKey.data()), iv);
    for (size_t off = 0; off < in.size(); off += UCURL_READ_UNIT) {
      int n = 0;
      const size_t piece = std::min(UCURL_READ_UNIT, in.size() - off);
      EVP_DecryptUpdate(ctx, out.data(), &n,
                        reinterpret_cast<const unsigned char*>(in.data() + off),
                        static_cast<int>(piece));
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Aes128CbcDecrypt)->Unit(benchmark::kMillisecond);

}  // namespace
