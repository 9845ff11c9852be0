/*
 * Sends each log line to the observer if one is set, then to the installed sink under a mutex, and
 * otherwise writes it to descriptor 1 or 2 in a single write.
 */
#include "common/log.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace splog {
namespace {
// Lets write_line skip the sink mutex while no sink is installed.
std::atomic<bool> g_has_sink{false};
std::mutex g_sink_mutex;
Sink g_sink = nullptr;
void* g_sink_ctx = nullptr;
std::atomic<bool> g_trace{true};
std::atomic<Observer> g_observer{nullptr};
}  // namespace

void set_observer(Observer observer) { g_observer.store(observer); }

void set_trace(bool on) { g_trace.store(on, std::memory_order_relaxed); }
bool trace_on() { return g_trace.load(std::memory_order_relaxed); }

void set_sink(Sink sink, void* ctx) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = sink;
  g_sink_ctx = ctx;
  g_has_sink.store(sink != nullptr);
}

void write_line(Stream s, const std::string& text, bool newline) {
  if (Observer o = g_observer.load(std::memory_order_relaxed)) o(s, text);
  if (g_has_sink.load()) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    if (g_sink) {
      g_sink(s, text, g_sink_ctx);
      return;
    }
  }
  // The line feed joins the text so that one write carries the whole line.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  if (newline) line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  // A pipe or terminal takes a short line whole; loop only for the rare partial write.
  while (left > 0) {
    ssize_t n = ::write(static_cast<int>(s), p, left);
    if (n < 0) {
      // An interrupted write is retried; any other error drops the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace splog
