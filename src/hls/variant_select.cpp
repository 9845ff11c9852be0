// Adaptive variant selection: which variant the stream follows, and the
// speed boundaries around it that end a download pass early.
#include "common/log.h"
#include "hls/hlsparser.h"

// Keeps the current variant while the measured speed stays between the two boundaries. Otherwise
// it picks the highest valid variant whose bandwidth, shifted right by 10, does not exceed the
// average speed, or the lowest valid variant if none qualifies. It returns false when nothing can
// be chosen.
bool MasterPlaylist::select_variant() {
  const uint64_t avg = stats->avg_speed;
  const uint64_t low = boundary_low >> 10;
  LOG_OUT("select variant, curr avg in bps: " << (avg << 10));
  const bool selected_ok = selected_variant != nullptr && !selected_variant->invalid;
  // avg and low are compared in bandwidth units shifted right by 10, so a boundary_low of 1000000
  // compares as 976.
  if (avg < low) {
    // A slow download with plenty buffered keeps its variant, unless that
    // variant is unusable: then only a new selection can go on.
    const float fill =
        static_cast<float>(buffered_for_switch ? buffered_for_switch() : buffer->size.load());
    const float max = static_cast<float>(max_buffer_size);
    if (selected_ok && static_cast<double>(fill) >= 0.6 * static_cast<double>(max)) {
      LOG_OUT("download is slow, but buffer is adequate -> select variant canceled ("
              << static_cast<uint64_t>(fill) << " / " << static_cast<uint64_t>(max));
      return true;
    }
  } else if (!above_boundary_high(avg)) {
    // Between the boundaries a usable variant stays; a selected but invalid one falls through to a
    // new selection.
    if (selected_variant == nullptr) {
      LOG_ERR("Unable no variant chosen!");
      return false;
    }
    if (selected_ok) return true;
  }

  // The old choice and its playlist are dropped before the search, so a false return leaves no
  // variant selected.
  selected_variant = nullptr;
  variant_playlist.reset();
  PlaylistVariantDef* min = nullptr;
  PlaylistVariantDef* max = nullptr;
  for (auto& v : variants) {
    if (v.invalid) continue;
    if (min == nullptr || v.bandwidth < min->bandwidth) min = &v;
    if (max == nullptr || v.bandwidth > max->bandwidth) max = &v;
  }
  if (min == nullptr) return false;
  LOG_OUT("SELECT: min: " << min->bandwidth << " max: " << max->bandwidth);

  PlaylistVariantDef* best = min;
  for (auto& v : variants) {
    if (v.invalid) continue;
    LOG_OUT("SELECT BEST kbps: " << (best->bandwidth >> 10) << "CUR bps: " << avg);
    if (v.bandwidth > best->bandwidth && (v.bandwidth >> 10) <= avg) {
      LOG_OUT("SELECT NEW BEST: " << v.bandwidth);
      best = &v;
    }
  }
  selected_variant = best;

  // next becomes the smallest valid bandwidth above best; it stays max when best is already the
  // top.
  PlaylistVariantDef* next = max;
  for (auto& v : variants) {
    if (v.invalid) continue;
    LOG_OUT("SELECT BEST first higher bps: " << next->bandwidth
                                             << "CUR BEST bps: " << best->bandwidth);
    if (v.bandwidth > best->bandwidth && v.bandwidth < next->bandwidth) {
      LOG_OUT("SELECT NEW BEST first higher: " << v.bandwidth);
      next = &v;
    }
  }

  variant_playlist = new_media_playlist(best->url);
  variant_playlist->kind = &source_kind;
  // Example: bandwidths 500000, 1000000 and 2000000 with avg 1200 pick 1000000 (976 ≤ 1200, while
  // 1953 is not), giving boundary_low 1000000 and boundary_high 2400000. The lowest variant gets 0
  // because nothing lies below it.
  boundary_low = best->bandwidth != min->bandwidth ? best->bandwidth : 0;
  if (best->bandwidth == max->bandwidth) {
    boundary_high = kNoUpperBoundary;
  } else {
    const double h = static_cast<double>(next->bandwidth) * 1.2;
    // Products at or beyond 2^64 would overflow the conversion, so they saturate to UINT64_MAX.
    boundary_high = h >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(h);
  }
  follow_audio_rendition();
  LOG_OUT("selected variant bitrate: " << best->bandwidth << "URL: " << best->url);
  LOG_OUT("boundary low: " << boundary_low << " high: " << boundary_high);
  return true;
}
