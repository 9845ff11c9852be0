#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The value grammar of playlist tags: attribute lists, decimal integers,
// hexadecimal sequences. Knows no tag.

// NAME=value pairs in the order written. A quoted value may hold commas and
// is kept without its quotes; an unquoted one runs to the next comma.
struct AttributeList {
  std::vector<std::pair<std::string, std::string>> attrs;

  // The first attribute of exactly that name; null when absent.
  const std::string* find(const std::string& name) const;
};

// Reads `text` from `from` on (the part after the tag's colon).
AttributeList parse_attribute_list(const std::string& text, size_t from = 0);

// Leading decimal digits after white space; no digits give 0, too many saturate.
uint64_t leading_u64(const std::string& s, size_t from = 0);

// "0x" and 32 hex digits as 16 bytes; anything else gives an empty string.
std::string parse_iv(std::string v);
