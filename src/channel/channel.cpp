#include "channel/channel.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <utility>

#include "common/log.h"
#include "observe/registry.h"

namespace {

int64_t monotonic_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Length-prefixed, so that no value can imitate a separator.
void put(std::string* key, const std::string& s) {
  *key += std::to_string(s.size());
  *key += ':';
  *key += s;
}

}  // namespace

std::string ChannelSource::key() const {
  std::vector<std::pair<std::string, std::string>> h;
  for (const header& x : headers) {
    std::string name = x.name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    h.emplace_back(std::move(name), x.value);
  }
  std::sort(h.begin(), h.end());
  std::string k;
  put(&k, url);
  put(&k, audio);
  put(&k, continuous_timeline ? "continuous" : "source");
  put(&k, std::to_string(backup_urls.size()));
  for (const std::string& b : backup_urls) put(&k, b);
  for (const auto& x : h) {
    put(&k, x.first);
    put(&k, x.second);
  }
  return k;
}

Channel::Channel(const ChannelSource& source, uint64_t max_buffer_size, Stats* stats, int32_t start_from)
    : key(source.key()),
      ring(max_buffer_size),
      engine(source.url, &buffer, max_buffer_size, stats, start_from) {
  engine.request_headers = source.headers;
  engine.wanted_audio = source.audio;
  engine.backup_urls = source.backup_urls;
  // Rewritten once, before the ring: every player gets the same bytes.
  engine.continuous_timeline = source.continuous_timeline;
  engine.segment_starts = [this](uint64_t seq, std::shared_ptr<const std::string> init, bool carries) {
    if (!marking_.load(std::memory_order_relaxed)) return;  // nobody will read them
    std::lock_guard<std::mutex> lock(marks_mutex_);
    marks_.push_back(Mark{buffer.committed_total.load(std::memory_order_relaxed), seq, std::move(init), carries});
  };
  engine.segment_starts_wanted = [this] { return marking_.load(std::memory_order_relaxed); };
  // The player furthest ahead stands for the buffer of a single stream.
  engine.buffered_for_switch = [this] { return ring.lead_unread(); };
}

Channel::~Channel() { stop(end_reason); }

void Channel::set_state(State s) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = s;
  started_.notify_all();
}

Channel::State Channel::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

Channel::State Channel::wait_started(long ns) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The calendar clock: a steady wait would need pthread_cond_clockwait, which
  // macOS lacks; a jump only makes one short wait of the caller's loop longer.
  started_.wait_until(lock, std::chrono::system_clock::now() + std::chrono::nanoseconds(ns),
                      [this] { return state_ != State::STARTING; });
  return state_;
}

bool Channel::closed_to_joiners() const {
  const State s = state();
  if (s == State::PRIVATE || s == State::FAILED) return true;
  return engine.source_kind.load() == SOURCE_ENDED || engine.should_finish.load();
}

Channel::State Channel::start(const std::function<bool()>& player_gone, SharedRing::Reader** first) {
  engine.player_left = player_gone;
  if (!engine.start_refreshing()) {
    set_state(State::FAILED);
    return State::FAILED;
  }
  // The first parse of the variant playlist tells live from on-demand.
  const auto step = std::chrono::milliseconds(20);
  while (engine.source_kind.load() == SOURCE_UNKNOWN && !engine.should_finish.load() && !player_gone())
    std::this_thread::sleep_for(step);
  if (engine.source_kind.load() != SOURCE_LIVE) {
    marking_ = false;
    set_state(State::PRIVATE);
    return State::PRIVATE;
  }
  last_data_s = monotonic_s();
  engine.reports_buffered = false;  // the pump counts the ring
  *first = ring.join(false);
  if (pthread_create(&pump_thread_, nullptr, &Channel::pump_entry, this) != 0) {
    LOG_ERR("unable to start channel pump thread");
    ring.leave(*first);
    *first = nullptr;
    marking_ = false;
    set_state(State::PRIVATE);
    return State::PRIVATE;
  }
  pump_started_ = true;
  set_state(State::LIVE);
  return State::LIVE;
}

void* Channel::pump_entry(void* self) {
  static_cast<Channel*>(self)->pump();
  return nullptr;
}

void Channel::pump() {
  observe::StreamScope scope(record.get());
  uint64_t at = 0;  // where the next byte read sits in the engine's stream
  buffer.empty_wait_ns = pump_wait_ns;
  // Players that wait are woken once per burst of the download, not per
  // piece of it: a wake costs every waiting player a switch and a look. The
  // bytes of a burst go out when it ends (a pump wait without news) or every
  // kWakeEvery while it lasts; players still sending take them meanwhile.
  bool unwoken = false;
  auto unwoken_since = std::chrono::steady_clock::now();
  for (;;) {
    if (stop_pump_.load()) break;
    // Finished first, as in the copy loop of a single stream.
    const bool done = engine.should_finish.load();
    if (done && buffer.size.load() == 0) break;
    if (buffer.alloc_failed.load()) {
      LOG_ERR("buffer allocation failed, closing stream");
      break;
    }
    char* data = nullptr;
    uint64_t n = buffer.read_get_available(&data);
    if (n == 0) {
      if (unwoken) ring.wake();
      unwoken = false;
      continue;
    }
    while (n > 0) {
      Mark mark{};
      bool have = false;
      {
        std::lock_guard<std::mutex> lock(marks_mutex_);
        // Marks are placed before their bytes are committed, so every mark
        // within the bytes just read is seen here.
        while (!marks_.empty() && marks_.front().offset < at) marks_.pop_front();
        if (!marks_.empty() && marks_.front().offset < at + n) {
          mark = marks_.front();
          marks_.pop_front();
          have = true;
        }
      }
      const uint64_t before = have ? mark.offset - at : n;
      if (before > 0) {
        ring.append(data, before, false);
        buffer.read_notify_read(before);
        data += before;
        n -= before;
        at += before;
      }
      if (have) ring.segment_start(mark.seq, std::move(mark.init), mark.carries_init);
    }
    const auto now = std::chrono::steady_clock::now();
    if (!unwoken) {
      unwoken = true;
      unwoken_since = now;
    } else if (now - unwoken_since >= kWakeEvery) {
      ring.wake();
      unwoken = false;
    }
    last_data_s = monotonic_s();
    if (record) record->buffered(ring.held());
  }
  ring.close();
}

void Channel::stop(const std::string& reason) {
  if (stopped_) return;
  stopped_ = true;
  engine.finish();
  stop_pump_ = true;
  if (pump_started_) pthread_join(pump_thread_, nullptr);
  pump_started_ = false;
  ring.close();
  buffer.clean();
  if (record) observe::registry().close(record, reason);
}

std::shared_ptr<Channel> ChannelRegistry::acquire(const ChannelSource& source, uint64_t max_buffer_size,
                                                  Stats* stats, int32_t start_from, int player_fd,
                                                  bool* first) {
  const std::string key = source.key();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& ch : channels_) {
    if (ch->key != key || ch->leaving || ch->closed_to_joiners()) continue;
    ++ch->players;
    *first = false;
    return ch;
  }
  auto ch = std::make_shared<Channel>(source, max_buffer_size, stats, start_from);
  ch->record = observe::registry().open(source.url, observe::peer_address(player_fd));
  ch->engine.record = ch->record.get();
  ch->players = 1;
  channels_.push_back(ch);
  *first = true;
  return ch;
}

bool ChannelRegistry::release(const std::shared_ptr<Channel>& ch, const char* how) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (how) ch->end_reason = how;
  if (--ch->players > 0) return false;
  ch->leaving = true;
  channels_.erase(std::remove(channels_.begin(), channels_.end(), ch), channels_.end());
  return true;
}

size_t ChannelRegistry::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_.size();
}

ChannelRegistry& channels() {
  static ChannelRegistry* const r = new ChannelRegistry();
  return *r;
}
