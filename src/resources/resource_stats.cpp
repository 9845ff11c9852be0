/*
 * Answers the stats request with a one-line JSON object holding four counters from the shared
 * Stats, each cast to an unsigned 64-bit integer. The head is sent first, then the body in a
 * single write whose result is not checked.
 */
#include "resources/resource_stats.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "http/response.h"

ResourceStats::ResourceStats(int fd, Stats* stats) : fd(fd), stats(stats) {}

void ResourceStats::serve() {
  signal(SIGPIPE, SIG_IGN);
  Response(fd, 200, "OK", "application/json").send();

  // Each word is read once, as its piece is built; they may stem from different moments.
  std::string body = "{";
  body += "\"last_chunk_speed\": " + std::to_string(static_cast<uint64_t>(stats->last_chunk_speed));
  body += ",";
  body += "\"avg_speed\": " + std::to_string(static_cast<uint64_t>(stats->avg_speed));
  body += ",";
  body += "\"cbuff_size\": " + std::to_string(static_cast<uint64_t>(stats->cbuff_size));
  body += ",";
  body += "\"selected_profile\": " + std::to_string(static_cast<uint64_t>(stats->selected_profile));
  body += "}\n";
  ssize_t n = ::write(fd, body.data(), body.size());
  (void)n;
}
