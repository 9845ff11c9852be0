/*
 * Redirects splog output into memory for the lifetime of one object, keeping standard output,
 * standard error and a combined list in arrival order. The sink is registered with this object as
 * its context and removed in the destructor, so only one capture can be live at a time, and it
 * must be alive during any logging it should see. Every reader copies a list out under the same
 * mutex that the sink locks.
 */
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

// Collects log lines while alive (one capture at a time).
class LogCapture {
 public:
  LogCapture() { splog::set_sink(&LogCapture::sink, this); }
  ~LogCapture() { splog::set_sink(nullptr, nullptr); }

  std::vector<std::string> out() const { return get(splog::OUT); }
  std::vector<std::string> err() const { return get(splog::ERR); }
  // Both streams in arrival order, standard error lines prefixed with "E:".
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> l(m_);
    return all_;
  }
  bool has_out(const std::string& line) const { return contains(out(), line); }
  bool has_err(const std::string& line) const { return contains(err(), line); }
  size_t count_err(const std::string& line) const { return count(err(), line); }
  size_t count_out(const std::string& line) const { return count(out(), line); }
  void clear() {
    std::lock_guard<std::mutex> l(m_);
    out_.clear();
    err_.clear();
    all_.clear();
  }

 private:
  static void sink(splog::Stream s, const std::string& line, void* ctx) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> l(self->m_);
    (s == splog::OUT ? self->out_ : self->err_).push_back(line);
    self->all_.push_back(s == splog::OUT ? line : "E:" + line);
  }
  std::vector<std::string> get(splog::Stream s) const {
    std::lock_guard<std::mutex> l(m_);
    return s == splog::OUT ? out_ : err_;
  }
  static bool contains(const std::vector<std::string>& v, const std::string& line) {
    return count(v, line) > 0;
  }
  static size_t count(const std::vector<std::string>& v, const std::string& line) {
    size_t n = 0;
    // Lines must match exactly as whole lines; a substring does not count.
    for (auto& l : v) n += (l == line);
    return n;
  }

  mutable std::mutex m_;
  std::vector<std::string> out_, err_, all_;
};
