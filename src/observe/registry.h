#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "observe/stream_record.h"

namespace observe {

// The streams that play and the last few that ended. Its lock is held only to
// add, move or copy record pointers; readers then read the records without it.
class StreamRegistry {
 public:
  explicit StreamRegistry(size_t keep_ended = 16) : keep_ended_(keep_ended) {}

  // A new record with the next id, listed as active.
  std::shared_ptr<StreamRecord> open(std::string url, std::string player);
  // Ends the record with `reason` and moves it to the ended ones, dropping the
  // oldest beyond the number kept.
  void close(const std::shared_ptr<StreamRecord>& record, const std::string& reason);

  struct Snapshot {
    std::vector<std::shared_ptr<StreamRecord>> active;  // oldest first
    std::vector<std::shared_ptr<StreamRecord>> ended;   // most recently ended first
  };
  Snapshot snapshot() const;

 private:
  const size_t keep_ended_;
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::vector<std::shared_ptr<StreamRecord>> active_;
  std::deque<std::shared_ptr<StreamRecord>> ended_;
};

// The process-wide registry; never destroyed.
StreamRegistry& registry();

// The numeric address and port of a socket's peer ("127.0.0.1:5000",
// "[::1]:5000"); empty when unknown.
std::string peer_address(int fd);

// A stream listed in the process-wide registry while this object lives, and
// the stream that the holding thread works for. Closed with `end_reason`.
class ListedStream {
 public:
  ListedStream(const std::string& url, int player_fd);
  ~ListedStream();
  ListedStream(const ListedStream&) = delete;
  ListedStream& operator=(const ListedStream&) = delete;

  const std::shared_ptr<StreamRecord> record;
  std::string end_reason = "request failed";

 private:
  StreamScope scope_;
};

}  // namespace observe
