/*
 * Checks the playlist helpers for separate audio and segments. It covers choosing an AUDIO
 * rendition in a variant's group and finding the matching rendition when a switch lands on another
 * group. It also covers marking sound-only variants invalid when variants with pictures exist, and
 * reading each segment's duration and discontinuity from a media playlist.
 */
#include <gtest/gtest.h>

#include "hls/playlist.h"
#include "hls/rendition.h"

namespace {

// Builds an AUDIO rendition with only the fields the choice reads; url defaults to "u", so a
// distinct url can tell look-alike entries apart.
MediaRendition audio(const char* group, const char* name, const char* lang, bool def = false,
                     bool autoselect = false, const char* url = "u") {
  MediaRendition m;
  m.type = "AUDIO";
  m.group_id = group;
  m.name = name;
  m.language = lang;
  m.is_default = def;
  m.autoselect = autoselect;
  m.url = url;
  return m;
}

TEST(AudioRendition, ChoiceByRequestDefaultAutoselectOrFirst) {
  std::vector<MediaRendition> all = {
      audio("a", "English", "en"), audio("a", "Deutsch", "de", false, true),
      audio("a", "Francais", "fr", true), audio("b", "Other", "en", true),
  };
  // A SUBTITLES entry in group a with DEFAULT=YES; since the first row still expects Francais, the
  // choice must skip anything that is not AUDIO.
  MediaRendition subtitles = audio("a", "Subs", "es", true);
  subtitles.type = "SUBTITLES";
  all.push_back(subtitles);
  struct Case {
    const char* name;
    std::vector<MediaRendition> renditions;
    const char* group;
    const char* wanted;
    const char* chosen;  // NAME, or null for none
    bool matched;
  };
  // Rows follow the order of preference: a requested language or name, compared without case and
  // language first, then DEFAULT=YES, then AUTOSELECT=YES, then the group's first AUDIO entry. In
  // these rows matched is false only where a request found nothing.
  const std::vector<Case> cases = {
      {"DEFAULT=YES of the group", all, "a", "", "Francais", true},
      {"a language, without regard to case", all, "a", "DE", "Deutsch", true},
      {"a name", all, "a", "english", "English", true},
      {"the language before a name", {audio("a", "de", "en"), audio("a", "x", "de")}, "a", "de", "x",
       true},
      {"no match plays the default", all, "a", "es", "Francais", false},
      {"AUTOSELECT=YES without a default", {all[0], all[1]}, "a", "", "Deutsch", true},
      {"else the first", {all[0]}, "a", "", "English", true},
      {"another group", all, "b", "", "Other", true},
      {"no audio in the group", all, "c", "", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded with the opposite of the expected value, so the check proves the function writes
    // matched.
    bool matched = !c.matched;
    const MediaRendition* r = choose_audio_rendition(c.renditions, c.group, c.wanted, &matched);
    if (!c.chosen) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name, c.chosen);
    EXPECT_EQ(matched, c.matched);
  }
  // A switch to a variant of another group keeps the name, else the language.
  const std::vector<MediaRendition> two = {audio("lo", "Deutsch", "de"), audio("hi", "German", "de"),
                                           audio("hi", "Deutsch", "de", false, false, "v"),
                                           audio("hi2", "Main", "en", true), audio("hi2", "Zweit", "de")};
  // two[0] is in group lo; in hi the name Deutsch wins over German, which shares its language and
  // comes first, so the entry with url "v" is returned.
  EXPECT_EQ(same_audio_rendition(two, "hi", two[0])->url, "v");
  // hi2 has no Deutsch, so the language de picks Zweit over the default Main.
  EXPECT_EQ(same_audio_rendition(two, "hi2", two[0])->name, "Zweit");
  // Neither the name nor fr exists in hi2, so its DEFAULT=YES entry is returned.
  EXPECT_EQ(same_audio_rendition(two, "hi2", audio("x", "?", "fr"))->name, "Main");
}

TEST(AudioRendition, VariantsOfSoundOnlyLeaveTheChoiceBesidePictures) {
  auto variant = [](const char* codecs, const char* resolution) {
    PlaylistVariantDef v;
    v.codecs = codecs;
    v.resolution = resolution;
    return v;
  };
  std::vector<PlaylistVariantDef> v = {variant("mp4a.40.2", ""), variant("avc1.64001f,mp4a.40.2", ""),
                                       variant("", "640x360"), variant("", ""),
                                       variant("ec-3", ""), variant("mp4a.40.2, hvc1.1.6.L93", "")};
  // Rows 0 and 4 have only sound codecs and no resolution; the list with a space before hvc1 still
  // counts as having pictures.
  EXPECT_EQ(drop_sound_only_variants(&v), 2u);
  const bool invalid[] = {true, false, false, false, true, false};
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].invalid, invalid[i]) << i;
  // Without any picture nothing is left out.
  std::vector<PlaylistVariantDef> sound = {variant("mp4a.40.2", "")};
  EXPECT_EQ(drop_sound_only_variants(&sound), 0u);
  EXPECT_FALSE(sound[0].invalid);
}

TEST(AudioRendition, SegmentsCarryTheirDurationAndDiscontinuity) {
  ParsedMediaPlaylist p;
  ASSERT_TRUE(parse_media_playlist(
      "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:5.005,title\na.ts\n#EXT-X-DISCONTINUITY\n"
      "#EXTINF:6\nb.ts\n#EXT-X-DISCONTINUITY-SEQUENCE:3\nc.ts\n#EXTINF:-1,\nd.ts\n",
      "http://h/p/index.m3u8", &p));
  ASSERT_EQ(p.chunks.size(), 4u);
  // A missing EXTINF and EXTINF:-1 both give 0; DISCONTINUITY marks only the next segment,
  // DISCONTINUITY-SEQUENCE none.
  const double durations[] = {5.005, 6, 0, 0};
  const bool discontinuities[] = {false, true, false, false};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(p.chunks[i].duration, durations[i]) << i;
    EXPECT_EQ(p.chunks[i].discontinuity, discontinuities[i]) << i;
  }
}

}  // namespace
