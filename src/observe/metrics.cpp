/*
 * Lock-free process counters. A Histogram files each observation under the first bound not below
 * it and adds it to a running sum in whole microseconds. RequestCounts keeps one atomic cell per
 * path label and status from 100 to 599. The request thread records its path index in a
 * thread-local once, so count_reply needs only the status. Readers add up the bucket counts when
 * they read them.
 */
#include "observe/metrics.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "observe/stream_record.h"

namespace observe {

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  // counts_ has a fixed kMaxBuckets + 1 slots, so bounds beyond 16 are cut off to keep every
  // bucket index in range.
  if (bounds_.size() > kMaxBuckets) bounds_.resize(kMaxBuckets);
}

void Histogram::observe(double seconds) {
  if (!(seconds >= 0)) seconds = 0;  // NaN and clock steps backwards
  // lower_bound makes a value equal to a bound land in that bound's bucket. With bounds {0.05,
  // 0.1, …}, 0.1 gives index 1. A value above every bound gives bounds_.size(), the +Inf slot.
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  const double us = seconds * 1e6;
  // The sum is kept in rounded microseconds. Values of 1.8e19 µs or more add UINT64_MAX / 2
  // instead.
  sum_us_.fetch_add(us >= 1.8e19 ? UINT64_MAX / 2 : static_cast<uint64_t>(std::llround(us)),
                    std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::cumulative() const {
  // Running totals turn per-bucket counts into cumulative ones. For example, {2, 0, 3} becomes {2,
  // 2, 5}, and the last entry is the total.
  std::vector<uint64_t> out(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    out[i] = running;
  }
  return out;
}

double Histogram::sum() const { return static_cast<double>(sum_us_.load(std::memory_order_relaxed)) / 1e6; }

const std::vector<std::string>& RequestCounts::path_labels() {
  static const std::vector<std::string> labels = {
      "/stream", "/stream.ts", "/stats.json", "/streams.json", "/metrics", "/status", "/update-cache-map",
      "/watchdog", "/playlist.m3u", "other", "invalid"};
  return labels;
}

size_t RequestCounts::path_index(const std::string& path) {
  const auto& labels = path_labels();
  // The last two labels, "other" and "invalid", are never matched. Any unserved path, such as
  // "/foo", gets index 9 ("other").
  const size_t served = labels.size() - 2;
  for (size_t i = 0; i < served; ++i)
    if (labels[i] == path) return i;
  return served;
}

size_t RequestCounts::invalid_index() { return path_labels().size() - 1; }

void RequestCounts::add(size_t path, int status) {
  // Out-of-range paths or statuses are dropped silently. Status 404 goes to slot 304.
  if (path >= kPaths || status < kMinStatus || status > kMaxStatus) return;
  counts_[path][status - kMinStatus].fetch_add(1, std::memory_order_relaxed);
}

uint64_t RequestCounts::get(size_t path, int status) const {
  if (path >= kPaths || status < kMinStatus || status > kMaxStatus) return 0;
  return counts_[path][status - kMinStatus].load(std::memory_order_relaxed);
}

Metrics& metrics() {
  // Request threads may still count while the process ends.
  static Metrics* const m = new Metrics();
  return *m;
}

void count_tls_close_without_notify() { metrics().tls_closes_without_notify.add(); }

void count_redirect() {
  metrics().redirects.add();
  // The stream record is updated only when this thread has a current stream.
  if (StreamRecord* r = current_stream()) r->redirected();
}

void count_cache_invalidation() { metrics().cache_invalidations.add(); }

namespace {
// Every request has a thread of its own, so the path travels with the thread.
thread_local size_t t_request_path = RequestCounts::invalid_index();
}  // namespace

// Until this is called, the thread's replies count under "invalid".
void set_request_path(const std::string& path) { t_request_path = RequestCounts::path_index(path); }

void count_reply(int status) { metrics().requests.add(t_request_path, status); }

uint64_t process_threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // A line like "Threads:\t12" yields 12, because strtoull skips the tab. With no such line or
    // no file, the result is 0.
    if (line.compare(0, 8, "Threads:") == 0) return std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

}  // namespace observe
