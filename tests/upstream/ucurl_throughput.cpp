// Throughput of one large segment through UCurl::get_stream into a CBuffer
// that a reader thread drains to /dev/null, plain and decrypting, beside
// OpenSSL's own AES-128-CBC decryption speed on this machine, and a bare
// socket read of the same bytes as the floor for the plain path.
//   ucurl_throughput [MiB]   (default 1024)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "buffer/cbuffer.h"
#include "support/fake_upstream.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "upstream/ucurl.h"

namespace {

double cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void run(FakeUpstream& up, const char* name, const std::string& key, uint64_t mib) {
  CBuffer cb;
  cb.empty_wait_ns = 1000000;
  std::atomic<bool> done{false};
  uint64_t drained = 0;
  int sink = open("/dev/null", O_WRONLY);
  std::thread reader([&] {
    char* p;
    while (!done || cb.size > 0) {
      uint64_t n = cb.read_get_available(&p);
      if (n == 0) continue;
      if (n > 131071) n = 131071;
      ssize_t w = write(sink, p, n);
      if (w > 0) {
        cb.read_notify_read(static_cast<uint64_t>(w));
        drained += static_cast<uint64_t>(w);
      }
    }
  });
  UCurl u;
  double speed = 0;
  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  int64_t got = u.get_stream(up.url("/big.ts"), &cb, true, speed, key, nullptr, 0);
  done = true;
  reader.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  close(sink);
  std::printf("%-10s %6llu MiB received, %llu bytes drained, %8.1f MiB/s, %.2f s, cpu %.2f s (both ends)\n",
              name, static_cast<unsigned long long>(got >> 20),
              static_cast<unsigned long long>(drained), (mib * 1.0) / secs, secs, cpu);
}

// The floor: the same transfer read by a bare socket into one reused area.
void run_bare(FakeUpstream& up, uint64_t mib) {
  ScopedFd fd = http_connect(up.port());
  std::vector<char> area(131071);
  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  send_all(fd.get(), "GET /big.ts HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  uint64_t got = 0;
  ssize_t n;
  while ((n = read(fd.get(), area.data(), area.size())) > 0) got += static_cast<uint64_t>(n);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-10s %6llu MiB received, %8.1f MiB/s, %.2f s, cpu %.2f s (both ends)\n", "bare read",
              static_cast<unsigned long long>(got >> 20), (mib * 1.0) / secs, secs,
              cpu_seconds() - cpu0);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  FakeUpstream up;
  FakeUpstream::Reply r;
  // Any byte string is valid CBC ciphertext, so one body serves both runs;
  // only the final padding check fails, which costs nothing.
  r.body.resize(1 << 20);
  for (size_t i = 0; i < r.body.size(); ++i) r.body[i] = static_cast<char>((i * 2654435761u) >> 11);
  r.repeat = mib;
  up.set("/big.ts", r);
  {
    LogCapture quiet;
    run_bare(up, mib);
    run(up, "plain", "", mib);
    run(up, "decrypting", "0123456789abcdef", mib);
  }
  std::fflush(stdout);
  return std::system("openssl speed -evp aes-128-cbc -decrypt -seconds 3 2>/dev/null | tail -2") == 0
             ? 0
             : 1;
}
