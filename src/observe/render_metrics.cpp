/*
 * Writes the /metrics text in the Prometheus exposition format. Exposition collects output in one
 * string stream, writing a HELP and TYPE header per family followed by its sample lines.
 * render_metrics emits, in order: build info, request counts by path and status, the process
 * counters, gauges summed over the active streams of the snapshot, and the two histograms. Labels
 * are passed already formatted, without braces.
 */
#include <sstream>

#include "observe/render.h"

#ifndef SP_VERSION
// The fallback version label applies when the build does not define SP_VERSION.
#define SP_VERSION "unknown"
#endif

namespace observe {

namespace {

class Exposition {
 public:
  void family(const char* name, const char* type, const char* help) {
    // The header of each family must come before any of its samples, and only once.
    out_ << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
  }
  void sample(const std::string& name, uint64_t value, const std::string& labels = "") {
    out_ << name;
    if (!labels.empty()) out_ << "{" << labels << "}";
    out_ << " " << value << "\n";
  }
  void counter(const char* name, const char* help, const Counter& c) {
    family(name, "counter", help);
    sample(name, c.get());
  }
  void gauge(const char* name, const char* help, uint64_t value) {
    family(name, "gauge", help);
    sample(name, value);
  }
  void histogram(const std::string& name, const char* help, const Histogram& h) {
    family(name.c_str(), "histogram", help);
    const std::vector<uint64_t> counts = h.cumulative();
    // Each bound gets one bucket line, with the default stream formatting for le: 0.05 prints as
    // "0.05" and 1 prints as "1".
    for (size_t i = 0; i < h.bounds().size(); ++i) {
      std::ostringstream le;
      le << h.bounds()[i];
      sample(name + "_bucket", counts[i], "le=\"" + le.str() + "\"");
    }
    // The +Inf bucket and _count both use the last cumulative entry, so the two always match.
    sample(name + "_bucket", counts.back(), "le=\"+Inf\"");
    char sum[64];
    // The sum is printed with six decimals, matching the microsecond resolution in which it is
    // stored.
    snprintf(sum, sizeof sum, "%.6f", h.sum());
    out_ << name << "_sum " << sum << "\n";
    sample(name + "_count", counts.back());
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

}  // namespace

std::string render_metrics(const Metrics& m, const StreamRegistry::Snapshot& streams, uint64_t threads) {
  Exposition e;
  e.family("streamproxy_build_info", "gauge", "Version of the running server (always 1).");
  // SP_VERSION is joined to the label text by literal concatenation at compile time.
  e.sample("streamproxy_build_info", 1, "version=\"" SP_VERSION "\"");

  e.family("streamproxy_requests_total", "counter", "Requests answered, by path and reply status.");
  const auto& paths = RequestCounts::path_labels();
  // All 11 × 500 path and status cells are checked, but only non-zero ones are written.
  // Combinations never seen stay absent.
  for (size_t p = 0; p < paths.size(); ++p)
    for (int status = RequestCounts::kMinStatus; status <= RequestCounts::kMaxStatus; ++status)
      if (const uint64_t n = m.requests.get(p, status))
        e.sample("streamproxy_requests_total", n,
                 "path=\"" + paths[p] + "\",status=\"" + std::to_string(status) + "\"");

  e.counter("streamproxy_streams_started_total", "Streams started.", m.streams_started);
  e.counter("streamproxy_upstream_segment_bytes_total",
            "Segment body bytes received from upstream, partial attempts included.", m.upstream_segment_bytes);
  e.counter("streamproxy_player_bytes_total", "Bytes written to players.", m.player_bytes);
  // Delivered and dropped share one family and are told apart by the outcome label, so counter()
  // is not used here.
  e.family("streamproxy_segments_total", "counter", "Segments by outcome: delivered, or dropped after every attempt failed.");
  e.sample("streamproxy_segments_total", m.segments_delivered.get(), "outcome=\"delivered\"");
  e.sample("streamproxy_segments_total", m.segments_dropped.get(), "outcome=\"dropped\"");
  e.counter("streamproxy_segment_attempts_total", "Upstream requests for segments, resumes included.",
            m.segment_attempts);
  e.counter("streamproxy_segment_resumes_total", "Segment requests that resumed a broken body with a range.",
            m.segment_resumes);
  e.counter("streamproxy_upstream_redirects_total", "Upstream redirects followed.", m.redirects);
  e.counter("streamproxy_player_skips_total",
            "Times a player of a shared channel fell behind what the channel holds and was moved forward.",
            m.player_skips);
  e.counter("streamproxy_cache_server_invalidations_total", "Cache servers marked dead after a failure.",
            m.cache_invalidations);
  e.counter("streamproxy_tls_closes_without_notify_total",
            "Length-less TLS bodies taken as complete although every attempt ended without close_notify.",
            m.tls_closes_without_notify);

  // Buffered bytes and players are read live from each active record while rendering and summed.
  uint64_t buffered = 0, players = 0;
  for (const auto& r : streams.active) {
    buffered += r->buffered_now();
    players += r->players_now();
  }
  // The active stream count is the number of records in the snapshot.
  e.gauge("streamproxy_active_streams", "Streams playing now.", streams.active.size());
  e.gauge("streamproxy_players", "Players served now, those of shared channels counted one by one.", players);
  e.gauge("streamproxy_buffered_bytes", "Bytes waiting in the buffers of the active streams.", buffered);
  e.gauge("streamproxy_threads", "Threads of the process.", threads);

  // Ten bounds yield eleven bucket lines, the last for +Inf.
  e.histogram("streamproxy_segment_download_seconds", "Time to download one delivered segment, retries included.",
              m.segment_seconds);
  e.histogram("streamproxy_first_byte_seconds", "Time from a stream request to its first byte sent to the player.",
              m.first_byte_seconds);
  return e.text();
}

}  // namespace observe
