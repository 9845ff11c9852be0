#include "resources/resource_stream.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "buffer/cbuffer.h"
#include "common/log.h"
#include "common/platform.h"
#include "http/response.h"
#include "observe/registry.h"

bool ResourceStream::continuous_by_default = false;

namespace {
std::atomic<long> g_no_data_limit_s{15};
}
void set_default_no_data_limit_s(long seconds) { g_no_data_limit_s.store(seconds); }
long default_no_data_limit_s() { return g_no_data_limit_s.load(); }

ResourceStream::ResourceStream(std::string* url, int fd, uint64_t max_buffer_size, Stats* stats,
                               int32_t startFrom)
    : url(url), fd(fd), max_buffer_size(max_buffer_size), stats(stats), startFrom(startFrom) {}

bool ResourceStream::player_gone() const {
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP)) return true;
  if (!(p.revents & POLLIN)) return false;
  // Whatever a player sends after its request is dropped; what matters is
  // whether the stream behind it has ended (0) or was reset.
  char junk[4096];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(fd, junk, sizeof junk, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTSOCK;
  }
  return false;
}

const char* ResourceStream::idle_end(time_t last_data) const {
  if (player_gone()) {
    LOG_ERR("player has closed the connection, closing stream");
    return kEndPlayerLeft;
  }
  if (timing.clock().tv_sec - last_data > timing.no_data_limit_s) {
    LOG_ERR("no data for long time, closing stream");
    return kEndNoData;
  }
  return nullptr;
}

const char* ResourceStream::copy_loop(CBuffer* buffer, const std::atomic<bool>& finished,
                                      time_t last_data) {
  for (;;) {
    if (buffer->alloc_failed.load()) {
      // Bytes were lost on the way in: better an ended stream than a corrupt one.
      LOG_ERR("buffer allocation failed, closing stream");
      return kEndBufferFailed;
    }
    // Finished first: bytes committed just before the writer finished are
    // then seen by the size read that follows.
    const bool done = finished.load();
    if (done && buffer->size.load() == 0) return kEndFinished;
    char* data = nullptr;
    const uint64_t avail = buffer->read_get_available(&data);
    stats->cbuff_size = buffer->size.load() >> 10;
    if (record) record->buffered(buffer->size.load());
    if (avail == 0) {
      if (const char* why = idle_end(last_data)) return why;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timing.idle_pause);
      struct timespec pause {};
      pause.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
      pause.tv_nsec = static_cast<long>(ns.count() % 1000000000);
      nanosleep(&pause, nullptr);
      continue;
    }
    ssize_t written;
    do {
      written = write_fn(fd, data, std::min<uint64_t>(avail, kMaxWrite));
    } while (written < 0 && errno == EINTR);
    if (written < 0) return kEndPlayerLeft;
    last_data = timing.clock().tv_sec;
    if (record) record->sent(static_cast<uint64_t>(written));
    buffer->read_notify_read(static_cast<uint64_t>(written));
  }
}

void ResourceStream::serve() {
  signal(SIGPIPE, SIG_IGN);
  if (url == nullptr) {
    // Nothing to stream from; the request router normally answers this itself.
    Response(fd, 406, "Invalid Request", "plain/text").send();
    return;
  }
  const time_t last_data = timing.clock().tv_sec;
  if (share) {
    serve_shared(last_data);
    return;
  }
  // Listed from here until the engine's threads are joined, whatever happens.
  observe::ListedStream listed(*url, fd);
  Response(fd, 200, "Streaming...", "application/octet-stream").send();
  serve_alone(listed.record.get(), &listed.end_reason, last_data);
  // The engine's and the remux's threads have freed their memory in arenas
  // of their own, where it would stay.
  platform::release_free_heap();
}

void ResourceStream::serve_alone(observe::StreamRecord* rec, std::string* end_reason, time_t last_data) {
  record = rec;
  CBuffer buffer;
  buffer.empty_wait_ns = timing.buffer_empty_wait_ns;
  MasterPlaylist mpl(*url, &buffer, max_buffer_size, stats, startFrom);
  mpl.timing = timing.engine;
  mpl.record = record;
  // Fetching the master playlist can take many attempts; a player gone
  // meanwhile ends them.
  mpl.player_left = [this] { return player_gone(); };
  mpl.request_headers = request_headers;
  mpl.wanted_audio = audio;
  mpl.backup_urls = backup_urls;
  mpl.continuous_timeline = continuous_timeline;
  if (prepare_engine) prepare_engine(&mpl);
  if (mpl.start_refreshing()) {
    *end_reason = ended_how(copy_loop(&buffer, mpl.should_finish, last_data));
  } else {
    LOG_ERR("start_refreshing failed!");
    *end_reason = kEndStartFailed;
  }
  LOG_ERR("mpl finish and cleanup!");
  mpl.finish();
  buffer.clean();
  record = nullptr;
}

const char* ResourceStream::ended_how(const char* how) const {
  return how == kEndFinished && !record->view().reached_end ? kEndEngineStopped : how;
}
