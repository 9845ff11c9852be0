#pragma once
#include <cstdint>
#include <string>

#include "observe/metrics.h"
#include "observe/registry.h"

namespace observe {

// The body of /streams.json: {"now_ms": ..., "streams": [active...], "ended": [...]}.
std::string render_streams_json(const StreamRegistry::Snapshot& streams, int64_t now_ms);

// The body of /metrics in the Prometheus text exposition format 0.0.4.
std::string render_metrics(const Metrics& m, const StreamRegistry::Snapshot& streams, uint64_t threads);

// Content type of render_metrics' text.
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace observe
