#pragma once
#include <atomic>
#include <cstdint>

// One 64-bit word of the statistics record. Readers and writers on different
// threads never lock; each access is a whole word, last writer wins.
class StatWord {
 public:
  StatWord() = default;
  StatWord(const StatWord&) = delete;
  StatWord& operator=(const StatWord&) = delete;
  operator uint64_t() const { return v_.load(std::memory_order_relaxed); }
  StatWord& operator=(uint64_t v) {
    v_.store(v, std::memory_order_relaxed);
    return *this;
  }

 private:
  std::atomic<uint64_t> v_{0};
};

struct Stats {
  StatWord last_chunk_speed;
  StatWord avg_speed;
  StatWord cbuff_size;
  StatWord selected_profile;
  StatWord speed_history[5];

  void clear() {
    last_chunk_speed = 0;
    avg_speed = 0;
    cbuff_size = 0;
    selected_profile = 0;
    for (auto& h : speed_history) h = 0;
  }
};
