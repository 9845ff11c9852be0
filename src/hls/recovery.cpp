// What the engine does when the usual retries do not mend a failure, in
// this order: the master fetched again when a URL that worked has expired,
// the variant's redundant copy, the next backup source; after those, what
// the stream always did (drop the segment, another variant, the end).
#include <algorithm>

#include "common/log.h"
#include "hls/hlsparser.h"
#include "hls/rendition.h"
#include "hls/separate_audio.h"

namespace {

// Returns the text between the first '?' and the '#' after it, or the rest of the URL when there
// is no '#'; a URL without '?' gives an empty string. For example, "seg.ts?tok=ab#t" gives
// "tok=ab".
std::string query_of(const std::string& url) {
  const size_t q = url.find('?');
  if (q == std::string::npos) return std::string();
  return url.substr(q + 1, url.find('#', q) == std::string::npos ? std::string::npos
                                                                 : url.find('#', q) - q - 1);
}

bool is_expiry(int status) {
  const std::vector<int>& e = expiry_statuses();
  return std::find(e.begin(), e.end(), status) != e.end();
}

// Copies of one variant (RFC 8216 6.2.3): the same stream under other URIs.
bool same_variant(const PlaylistVariantDef& a, const PlaylistVariantDef& b) {
  return a.bandwidth == b.bandwidth && a.resolution == b.resolution && a.codecs == b.codecs;
}

// Converts the clock's timespec to milliseconds, truncating the nanoseconds; 5 s and 250000000 ns
// give 5250.
int64_t ms_of(spclock::Fn clock) {
  const struct timespec t = clock();
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

const std::vector<int>& expiry_statuses() {
  static const std::vector<int> statuses = {401, 403, 404, 410};
  return statuses;
}

// Keeps a recency list without duplicates: a URL already present is moved to the back, and the
// oldest entry is dropped once the list exceeds kAnsweredKept.
void MasterPlaylist::remember_answered(const std::string& u) {
  const auto at = std::find(answered.begin(), answered.end(), u);
  if (at != answered.end()) answered.erase(at);
  answered.push_back(u);
  if (answered.size() > kAnsweredKept) answered.pop_front();
}

// A URL counts as answered when it is in the list itself, or when its non-empty query equals the
// query of a remembered URL. A segment signed with the same token as a playlist that worked
// therefore qualifies, while URLs without a query match only exactly.
bool MasterPlaylist::answered_before(const std::string& u) const {
  const std::string q = query_of(u);
  return std::any_of(answered.begin(), answered.end(), [&](const std::string& a) {
    return a == u || (!q.empty() && query_of(a) == q);
  });
}

// Clears the list when the URL has no answered sibling, so statuses set for an earlier request on
// the same reused client do not carry over.
void MasterPlaylist::expect_expiry(UCurl* c, const std::string& u) const {
  if (answered_before(u))
    c->final_statuses = expiry_statuses();
  else
    c->final_statuses.clear();
}

// Keeps only the first expiry status seen until a caller resets refused to 0. An expiry status on
// a URL that never answered, directly or by its query, is not taken as an expiry.
void MasterPlaylist::note_failure(const UCurl& c, const std::string& u) {
  if (refused == 0 && is_expiry(c.failed_status) && answered_before(u)) refused = c.failed_status;
}

// With a separate audio rendition, the video track's cursor is used. The result is the first
// listed chunk after the last delivered one, or the first chunk when nothing was delivered.
// Example: last 41, chunks 40 to 43 give 42; with no later chunk it gives 42 as well, or 0 if
// nothing was delivered.
uint64_t MasterPlaylist::next_sequence() const {
  const bool any = separate_audio ? separate_audio->video.delivered_any : delivered_any;
  const uint64_t last = separate_audio ? separate_audio->video.last_seq : last_seq;
  for (const Chunk& c : variant_playlist->chunks)
    if (!any || c.seq > last) return c.seq;
  return any ? last + 1 : 0;
}

// The selected variant is always included, even when invalid; others must be valid and match
// bandwidth, resolution and codecs. List order is kept, and switch_copy rotates through it.
std::vector<PlaylistVariantDef*> MasterPlaylist::redundant_copies() {
  std::vector<PlaylistVariantDef*> copies;
  for (PlaylistVariantDef& v : variants)
    if (&v == selected_variant || (!v.invalid && same_variant(v, *selected_variant)))
      copies.push_back(&v);
  return copies;
}

// Moves to the copy after the current one, wrapping around: with copies A, B and C while C plays,
// A is next. The selected variant is always in copies, so self is a valid index once two copies
// exist.
bool MasterPlaylist::switch_copy() {
  const std::vector<PlaylistVariantDef*> copies = redundant_copies();
  const size_t self = static_cast<size_t>(
      std::find(copies.begin(), copies.end(), selected_variant) - copies.begin());
  if (copies.size() < 2) return false;
  const size_t next = (self + 1) % copies.size();
  PlaylistVariantDef* v = copies[next];
  LOG_ERR("switching to redundant copy " << next + 1 << " of " << copies.size()
                                         << " of variant " << v->bandwidth << ": " << v->url);
  selected_variant = v;
  variant_playlist->move_to(v->url);
  follow_audio_rendition();
  mark_boundary(tsfix::Boundary::SWITCH, "failover to redundant copy");
  return true;
}

// Installs a freshly parsed master. A media playlist fetched in place of a master becomes a single
// variant at base. With same_only, only a variant of the same bandwidth and resolution is
// accepted; otherwise the closest by bandwidth is taken.
bool MasterPlaylist::take_master(ParsedMasterPlaylist* parsed, const std::string& base,
                                 bool same_only) {
  if (parsed->media_playlist) {
    PlaylistVariantDef v;
    v.url = base;
    parsed->variants.assign(1, v);
  }
  std::vector<PlaylistVariantDef>& fresh = parsed->variants;
  const PlaylistVariantDef playing = *selected_variant;
  // Which of its copies plays: the same one is taken from the new list.
  size_t copy = 0;
  // Counts the earlier variants with the same bandwidth and resolution, ignoring codecs, to get
  // the playing copy's index. Playing the second of two 800k entries gives copy 1, which picks the
  // second 800k match in the new list, or the first match if the new list has fewer.
  for (const PlaylistVariantDef& v : variants) {
    if (&v == selected_variant) break;
    if (v.bandwidth == playing.bandwidth && v.resolution == playing.resolution) ++copy;
  }
  std::vector<size_t> same;
  for (size_t i = 0; i < fresh.size(); ++i)
    if (fresh[i].bandwidth == playing.bandwidth && fresh[i].resolution == playing.resolution)
      same.push_back(i);
  size_t pick = fresh.size();
  if (!same.empty()) {
    pick = same[copy < same.size() ? copy : 0];
  } else if (!same_only) {
    // Another source may name other variants: the nearest below, else the lowest.
    for (size_t i = 0; i < fresh.size(); ++i) {
      const bool fits = fresh[i].bandwidth <= playing.bandwidth;
      if (pick == fresh.size()) {
        pick = i;
        continue;
      }
      const bool pick_fits = fresh[pick].bandwidth <= playing.bandwidth;
      if ((fits && (!pick_fits || fresh[i].bandwidth > fresh[pick].bandwidth)) ||
          (!fits && !pick_fits && fresh[i].bandwidth < fresh[pick].bandwidth))
        pick = i;
    }
  }
  // Nothing has been changed yet, so a failed take leaves the playing state as it was.
  if (pick == fresh.size()) return false;
  // drop_sound_only_variants runs once, and only when some AUDIO rendition has its own URI. It
  // marks invalid within fresh, and the take fails if it marked the picked variant.
  for (const MediaRendition& m : parsed->media)
    if (m.type == "AUDIO" && !m.url.empty()) {
      // As at the start: beside renditions of their own, sound-only variants are not played.
      const bool picked_sound_only = drop_sound_only_variants(&fresh) > 0 && fresh[pick].invalid;
      if (picked_sound_only) return false;
      break;
    }
  // The same master again: what was found unusable stays so.
  if (same_only && fresh.size() == variants.size())
    for (size_t i = 0; i < fresh.size(); ++i)
      if (same_variant(fresh[i], variants[i])) fresh[i].invalid = variants[i].invalid;
  // The picked variant is cleared even if it was marked invalid before, since it is the one about
  // to play.
  fresh[pick].invalid = false;
  // After the move, pointers into the old vector are dangling; this is why playing was copied by
  // value above and selected_variant is reset right after.
  variants = std::move(fresh);
  renditions = std::move(parsed->media);
  base_url = base;
  selected_variant = &variants[pick];
  if (selected_variant->bandwidth != playing.bandwidth) {
    // Both 0: the next refresh selects anew, as after the first fetch.
    boundary_low = 0;
    boundary_high = 0;
  }
  variant_playlist->move_to(selected_variant->url);
  follow_audio_rendition();
  return true;
}

// The base is the effective URL after redirects, so relative URIs resolve against where the master
// was actually served. Only a failed download returns false; take_master judges the parsed result.
bool MasterPlaylist::fetch_master(const std::string& from, ParsedMasterPlaylist* parsed,
                                  std::string* base) {
  UCurl c;
  c.stop_requested = [this] { return should_finish.load(); };
  c.request_headers = request_headers;
  c.cookies = cookies;  // what the portal set goes with the reload too
  std::string body;
  if (!c.get(from, &body)) return false;
  *base = c.effective_url;
  parse_master_playlist(body, *base, parsed);
  return true;
}

// A failed refresh of the audio playlist does not fail this call. Each playlist that refreshes is
// remembered, so its query token vouches for segment URLs.
bool MasterPlaylist::refresh_playing() {
  if (!variant_playlist->refresh()) return false;
  remember_answered(variant_playlist->url);
  if (separate_audio && !separate_audio->audio.ended && separate_audio->playlist->refresh())
    remember_answered(separate_audio->playlist->url);
  return true;
}

// Allows at most one reload per target duration. With a target of 6 s, a second call within 6000
// ms returns false; the time is stamped before fetching, so a failed reload also counts. A
// negative last_reload_ms means no reload has happened yet.
bool MasterPlaylist::reload_master(int status) {
  const int64_t now = ms_of(timing.clock);
  const int64_t spacing = static_cast<int64_t>(variant_playlist->target_duration) * 1000;
  if (last_reload_ms >= 0 && now - last_reload_ms < spacing) {
    LOG_ERR("master reloaded less than a target duration ago - not again after " << status);
    return false;
  }
  last_reload_ms = now;
  const uint64_t bandwidth = selected_variant->bandwidth;
  ParsedMasterPlaylist parsed;
  std::string base;
  if (!fetch_master(source_url(), &parsed, &base)) {
    LOG_ERR("master reload after " << status << " failed: " << source_url());
    return false;
  }
  if (!take_master(&parsed, base, true)) {
    LOG_ERR("master reload after " << status << ": variant " << bandwidth << " is gone");
    return false;
  }
  if (!refresh_playing()) {
    LOG_ERR("master reload after " << status << ": media playlist unavailable: "
                                   << variant_playlist->url);
    return false;
  }
  LOG_ERR("master reloaded after " << status << " - continuing at sequence " << next_sequence());
  mark_boundary(tsfix::Boundary::SWITCH, "master reload");
  return true;
}

// Advances through backup_urls, skipping each source that cannot be fetched or lists no usable
// variant, and returns false once the list is exhausted. source only grows here, so each backup is
// tried once per call chain.
bool MasterPlaylist::switch_source() {
  while (source < backup_urls.size()) {
    ++source;
    LOG_ERR("switching to backup source " << source << ": " << source_url());
    ParsedMasterPlaylist parsed;
    std::string base;
    if (!fetch_master(source_url(), &parsed, &base)) {
      LOG_ERR("backup source " << source << " unavailable");
      continue;
    }
    if (!take_master(&parsed, base, false)) {
      LOG_ERR("backup source " << source << " lists no variant");
      continue;
    }
    mark_boundary(tsfix::Boundary::SWITCH, "failover to backup source");
    return true;
  }
  return false;
}

// Tries redundant copies first while *tried + 1 is below the copy count, then the next backup
// source, which resets *tried. A switch whose playlist cannot be refreshed is marked invalid,
// which removes it from later copy lists, and the loop goes on.
bool MasterPlaylist::fail_over(size_t* tried) {
  for (;;) {
    if (*tried + 1 < redundant_copies().size() && switch_copy()) {
      ++*tried;
    } else if (switch_source()) {
      *tried = 0;
    } else {
      return false;
    }
    if (refresh_playing()) return true;
    // A copy whose playlist cannot be had is of no use for the rest of the stream.
    LOG_ERR("marking this variant as invalid");
    selected_variant->invalid = true;
  }
}

// After a reload, finds the chunk with the same sequence number in the new playlist and copies it
// (new URL, key and IV) into *c. It also drops that chunk and all before it from the queue, so
// they are not fetched again; false when the number is not listed.
bool MasterPlaylist::retake(Chunk* c, VariantPlaylist* p) {
  std::deque<Chunk>& q = p->chunks;
  const auto at = std::find_if(q.begin(), q.end(), [c](const Chunk& x) { return x.seq == c->seq; });
  if (at == q.end()) return false;
  *c = *at;
  q.erase(q.begin(), at + 1);
  return true;
}
