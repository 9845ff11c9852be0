#pragma once
#include <cstdint>
#include <string>

// Small helpers shared by the files of the upstream client.

// Value of the leading decimal digits; -1 without any (or beyond any port).
long leading_number(const std::string& s, size_t from = 0);
// Leading decimal digits of a header value, no white space skipped. Saturates
// at UINT64_MAX: a number that wrapped would name a small, plausible length.
uint64_t header_u64(const std::string& s, size_t from = 0);

void sleep_ms(long ms);
int64_t now_ms();

// Key and IV of an AES-128 segment; false, with the reason logged, when unusable.
bool key_usable(const std::string& key);
bool iv_usable(const std::string& iv);
