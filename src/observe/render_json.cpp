/*
 * Builds the /streams.json body from a registry snapshot. Each record is read once through its
 * view and turned into one JSON object. The audio, players and end sections are added only when
 * the record has them. Active streams are listed oldest first and ended ones most recent first, as
 * the snapshot orders them.
 */
#include <nlohmann/json.hpp>

#include "observe/render.h"

namespace observe {

namespace {

nlohmann::json record_json(const StreamRecord& record) {
  // One view per record, so all of its fields come from the same read.
  const StreamRecord::View v = record.view();
  nlohmann::json j = {
      {"id", v.id},
      {"url", v.url},
      {"player", v.player},
      {"started_ms", v.started_ms},
      {"bytes_sent", v.bytes_sent},
      {"selected_bandwidth_bps", v.selected_bandwidth_bps},
      {"last_speed_bps", v.last_speed_bps},
      {"avg_speed_bps", v.avg_speed_bps},
      {"buffered_bytes", v.buffered_bytes},
      {"segments_delivered", v.segments_delivered},
      {"segments_resumed", v.segments_resumed},
      {"segments_dropped", v.segments_dropped},
      {"redirects", v.redirects},
      {"last_error", v.last_error_ms ? nlohmann::json(v.last_error) : nlohmann::json()},
      {"last_error_ms", v.last_error_ms ? nlohmann::json(v.last_error_ms) : nlohmann::json()},
  };
  // The audio object appears only for streams with an audio rendition name.
  if (!v.audio_rendition.empty()) {
    j["audio"] = {{"rendition", v.audio_rendition},
                  {"segments_delivered", v.audio_segments_delivered},
                  {"segments_lost", v.audio_segments_lost}};
  }
  // Only channel records list their players, each with its own byte counts.
  if (v.channel) {
    nlohmann::json players = nlohmann::json::array();
    for (const PlayerRecord::View& p : v.players)
      players.push_back({{"player", p.player},
                         {"joined_ms", p.joined_ms},
                         {"bytes_sent", p.bytes_sent},
                         {"skipped_bytes", p.skipped_bytes},
                         {"unread_bytes", p.unread_bytes}});
    j["players"] = std::move(players);
  }
  // ended_ms and end_reason exist only on records that have ended. Active ones leave them out.
  if (v.ended) {
    j["ended_ms"] = v.ended_ms;
    j["end_reason"] = v.end_reason;
  }
  return j;
}

}  // namespace

std::string render_streams_json(const StreamRegistry::Snapshot& streams, int64_t now_ms) {
  nlohmann::json active = nlohmann::json::array();
  for (const auto& r : streams.active) active.push_back(record_json(*r));
  nlohmann::json ended = nlohmann::json::array();
  for (const auto& r : streams.ended) ended.push_back(record_json(*r));
  // The dump is compact (indent -1), and non-ASCII bytes are not escaped (ensure_ascii false).
  nlohmann::json body = {{"now_ms", now_ms}, {"streams", std::move(active)}, {"ended", std::move(ended)}};
  // URLs come decoded from the query and need not be UTF-8; such bytes are
  // replaced rather than failing the whole reply.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace observe
