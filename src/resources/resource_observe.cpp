/*
 * Serves the three read-only views. Each sends a 200 head with its content type, then writes the
 * whole body, with SIGPIPE ignored so that a client that has gone ends the write instead of the
 * process. Streams and metrics render their bodies from a registry snapshot; status sends an
 * embedded page.
 */
#include "resources/resource_observe.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "http/response.h"
#include "observe/render.h"
#include "resources/status_page.h"

namespace {

// Loops over partial writes and retries on EINTR; any other error, or a zero-byte write, just
// stops, so the reply may end short.
void write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client has gone; bounded by the socket's send time-out
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void reply(int fd, const char* content_type, const char* body, size_t len) {
  signal(SIGPIPE, SIG_IGN);
  Response(fd, 200, "OK", content_type).send();
  write_all(fd, body, len);
}

}  // namespace

void ResourceStreams::serve() {
  const std::string body = observe::render_streams_json(observe::registry().snapshot(), observe::now_unix_ms());
  reply(fd, kStreamsContentType, body.data(), body.size());
}

void ResourceMetrics::serve() {
  signal(SIGPIPE, SIG_IGN);
  // The head first, so that this request is counted in its own reply.
  Response(fd, 200, "OK", observe::kMetricsContentType).send();
  const std::string body =
      observe::render_metrics(observe::metrics(), observe::registry().snapshot(), observe::process_threads());
  write_all(fd, body.data(), body.size());
}

// The page bytes are built into the binary, so this reply renders nothing.
void ResourceStatus::serve() { reply(fd, kStatusContentType, status_page_data(), status_page_size()); }
