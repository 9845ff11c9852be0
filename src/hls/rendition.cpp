/*
 * Chooses which audio rendition plays and which variants are excluded. choose_audio_rendition
 * narrows the list to one AUDIO group and prefers, in turn, language, name, DEFAULT, AUTOSELECT
 * and then the first entry. same_audio_rendition keeps the playing rendition across a variant
 * switch by name, then language, before falling back to that choice. drop_sound_only_variants uses
 * has_picture, a RESOLUTION or a picture codec in CODECS, to mark variants invalid.
 */
#include "hls/rendition.h"

#include <strings.h>

namespace {

// Case-insensitive equality in which an empty string never matches, so a rendition without
// LANGUAGE is never chosen for an empty wanted value.
bool same_text(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Sample entries of picture codecs as CODECS names them.
bool names_picture(const std::string& codecs) {
  // Scans the comma-separated CODECS entries, skipping leading spaces and comparing each entry's
  // first four characters. For example, "mp4a.40.2, avc1.64001f" is true through its second entry.
  static const char* const kVideo[] = {"avc1", "avc3", "hvc1", "hev1", "dvh1", "dvhe",
                                       "av01", "vp09", "vp08", "mp4v", "vvc1", "vvi1"};
  size_t at = 0;
  while (at <= codecs.size()) {
    size_t end = codecs.find(',', at);
    if (end == std::string::npos) end = codecs.size();
    size_t b = at;
    while (b < end && codecs[b] == ' ') ++b;
    for (const char* v : kVideo)
      if (codecs.compare(b, 4, v) == 0) return true;
    at = end + 1;
  }
  return false;
}

bool has_picture(const PlaylistVariantDef& v) {
  return !v.resolution.empty() || names_picture(v.codecs);
}

}  // namespace

const MediaRendition* choose_audio_rendition(const std::vector<MediaRendition>& all,
                                             const std::string& group, const std::string& wanted,
                                             bool* matched) {
  std::vector<const MediaRendition*> g;
  for (const MediaRendition& m : all)
    if (m.type == "AUDIO" && m.group_id == group) g.push_back(&m);
  *matched = wanted.empty();
  if (g.empty()) return nullptr;
  if (!wanted.empty()) {
    for (const MediaRendition* m : g)
      if (same_text(m->language, wanted)) return *matched = true, m;
    for (const MediaRendition* m : g)
      if (same_text(m->name, wanted)) return *matched = true, m;
  }
  for (const MediaRendition* m : g)
    if (m->is_default) return m;
  for (const MediaRendition* m : g)
    if (m->autoselect) return m;
  return g.front();
}

const MediaRendition* same_audio_rendition(const std::vector<MediaRendition>& all,
                                           const std::string& group,
                                           const MediaRendition& playing) {
  for (const MediaRendition& r : all)
    if (r.type == "AUDIO" && r.group_id == group && same_text(r.name, playing.name)) return &r;
  for (const MediaRendition& r : all)
    if (r.type == "AUDIO" && r.group_id == group && same_text(r.language, playing.language))
      return &r;
  // Falls back to the group's default choice, with no wanted name.
  bool matched = false;
  return choose_audio_rendition(all, group, std::string(), &matched);
}

size_t drop_sound_only_variants(std::vector<PlaylistVariantDef>* variants) {
  bool pictures = false;
  // When no variant has a picture, as in a sound-only stream, nothing is dropped.
  for (const PlaylistVariantDef& v : *variants) pictures = pictures || has_picture(v);
  if (!pictures) return 0;
  size_t n = 0;
  for (PlaylistVariantDef& v : *variants) {
    // Variants with empty CODECS are kept, since their content is unknown. Example: one variant
    // with RESOLUTION and one with CODECS "mp4a.40.2" and no RESOLUTION marks the second and
    // returns 1.
    if (v.invalid || has_picture(v) || v.codecs.empty()) continue;
    v.invalid = true;
    ++n;
  }
  return n;
}
