// /stream with --share: players of one live source share one channel.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>

#include "channel/channel.h"
#include "common/log.h"
#include "http/response.h"
#include "observe/metrics.h"
#include "observe/registry.h"
#include "resources/resource_stream.h"

bool ResourceStream::wait_writable(int ms) const {
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLOUT;
  if (::poll(&p, 1, ms) > 0 && (p.revents & (POLLERR | POLLHUP))) return false;
  return !player_gone();
}

const char* ResourceStream::player_loop(Channel* ch, SharedRing::Reader* reader, observe::PlayerRecord* player,
                                        bool first) {
  // A full socket must not hold the thread for the send time-out: the wait
  // for room is this loop's, and lasts while the ring keeps the bytes.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Bytes wake a waiting player (once per burst of the download); the wait's
  // end only looks whether the player has left, so it is far longer than a
  // single stream's pause: an idle wake costs each player a switch and a poll.
  const auto idle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::max<std::chrono::milliseconds>(timing.idle_pause, kSharedIdleWait))
                           .count();
  std::deque<std::chrono::steady_clock::time_point> skips;
  time_t last_data = timing.clock().tv_sec;
  SharedRing::Piece last;
  uint64_t sent = 0;
  // Whether the player has gone is asked when an idle wait ran out, otherwise
  // once a second at most: while bytes flow a failed write tells it, and a
  // send then costs one look (one lock) beside the write.
  bool ask_gone = true;
  time_t asked = 0;
  for (;;) {
    const SharedRing::Look l = ch->ring.look(reader, last, sent);
    sent = 0;
    if (l.moves.count > 0) {
      // The rewriter saw the channel's joins, not this one: counters and
      // clock jump here unannounced, which players mostly ride over.
      LOG_ERR("player " << player->player << " fell behind - skipping " << l.moves.bytes << " bytes to segment "
                        << l.moves.seq << " (the jump is not marked in the stream)");
      player->skipped(l.moves.bytes);
      observe::metrics().player_skips.add(l.moves.count);
      const auto now = std::chrono::steady_clock::now();
      for (uint64_t i = 0; i < l.moves.count; ++i) skips.push_back(now);
      while (!skips.empty() && now - skips.front() > kSkipWindow) skips.pop_front();
      if (skips.size() >= static_cast<size_t>(kMaxSkips)) {
        LOG_ERR("player " << player->player << " too slow - disconnected");
        return kEndTooSlow;
      }
    }
    player->unread(l.unread);
    last = l.piece;
    if (last.len == 0) {
      if (l.closed && l.unread == 0) return kEndFinished;
      if (ask_gone || timing.clock().tv_sec != asked) {
        if (const char* why = idle_end(last_data)) return why;
        asked = timing.clock().tv_sec;
      }
      ask_gone = !ch->ring.wait(reader, static_cast<long>(idle_ns));
      continue;
    }
    ssize_t written;
    if (last.next_len > 0 && last.len < kMaxWrite) {
      // A block's end is no reason for a syscall of its own.
      struct iovec iov[2];
      iov[0].iov_base = const_cast<char*>(last.data);
      iov[0].iov_len = last.len;
      iov[1].iov_base = const_cast<char*>(last.next);
      iov[1].iov_len = std::min<uint64_t>(last.next_len, kMaxWrite - last.len);
      written = writev_fn(fd, iov, 2);
    } else {
      written = write_fn(fd, last.data, std::min<uint64_t>(last.len, kMaxWrite));
    }
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return kEndPlayerLeft;
      // Paused: nothing is lost while the ring holds the bytes; an ended
      // channel waits no longer than a silent one would.
      if (!wait_writable(100)) return kEndPlayerLeft;
      if (l.closed && timing.clock().tv_sec - last_data > timing.no_data_limit_s) {
        LOG_ERR("no data for long time, closing stream");
        return kEndNoData;
      }
      continue;
    }
    last_data = timing.clock().tv_sec;
    sent = static_cast<uint64_t>(written);
    if (first) record->sent(sent, false);
    player->sent(sent);
  }
}

void ResourceStream::serve_shared(time_t last_data) {
  ChannelSource source;
  source.url = *url;
  source.audio = audio;
  source.continuous_timeline = continuous_timeline;
  source.backup_urls = backup_urls;
  source.headers = request_headers;
  bool first = false;
  std::shared_ptr<Channel> ch = channels().acquire(source, max_buffer_size, stats, startFrom, fd, &first);
  Response(fd, 200, "Streaming...", "application/octet-stream").send();

  Channel::State state;
  SharedRing::Reader* reader = nullptr;
  if (first) {
    observe::StreamScope scope(ch->record.get());
    ch->engine.timing = timing.engine;
    ch->buffer.empty_wait_ns = timing.buffer_empty_wait_ns;
    if (prepare_engine) prepare_engine(&ch->engine);
    state = ch->start([this] { return player_gone(); }, &reader);
  } else {
    // Whoever started the channel tells soon whether the source is live.
    while ((state = ch->wait_started(100000000L)) == Channel::State::STARTING && !player_gone()) {
    }
  }

  const char* how = nullptr;
  if (state == Channel::State::LIVE) {
    observe::StreamScope scope(ch->record.get());
    record = ch->record.get();
    if (!reader) reader = ch->ring.join(true);
    auto player = std::make_shared<observe::PlayerRecord>(observe::peer_address(fd));
    record->add_player(player);
    how = ended_how(player_loop(ch.get(), reader, player.get(), first));
    record->remove_player(player);
    ch->ring.leave(reader);
    record = nullptr;
  } else if (first && state == Channel::State::PRIVATE) {
    // Not live: this player has the engine to itself, as without sharing.
    observe::StreamScope scope(ch->record.get());
    record = ch->record.get();
    how = ended_how(copy_loop(&ch->buffer, ch->engine.should_finish, last_data));
    record = nullptr;
  } else if (first) {
    LOG_ERR("start_refreshing failed!");
    how = kEndStartFailed;
  }
  if (channels().release(ch, how)) ch->stop(ch->end_reason);
  if (how != nullptr || state == Channel::State::STARTING) return;
  // Not shared after all (on-demand, or the start failed): a stream of its own.
  observe::ListedStream listed(*url, fd);
  serve_alone(listed.record.get(), &listed.end_reason, last_data);
}
