#pragma once
#include <string>
#include <vector>

#include "hls/playlist.h"

// Which audio rendition a stream plays beside its variant's picture.

// The AUDIO rendition of `group` to play: the first whose LANGUAGE, then the
// first whose NAME, is `wanted` (compared without regard to case); else the
// DEFAULT=YES one, else the AUTOSELECT=YES one, else the first. Null when the
// group has none. `*matched` tells whether `wanted` (when given) was found.
const MediaRendition* choose_audio_rendition(const std::vector<MediaRendition>& all,
                                             const std::string& group, const std::string& wanted,
                                             bool* matched);

// After a switch of variant: the rendition of the new variant's group that
// is the one playing (same NAME, else same LANGUAGE), else the group's choice.
const MediaRendition* same_audio_rendition(const std::vector<MediaRendition>& all,
                                           const std::string& group,
                                           const MediaRendition& playing);

// Variants that carry sound only (their CODECS name no picture) while others
// have pictures: with the sound in renditions of its own they would play it
// without the picture, so they are marked invalid. Returns how many.
size_t drop_sound_only_variants(std::vector<PlaylistVariantDef>* variants);
