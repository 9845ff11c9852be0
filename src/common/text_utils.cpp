/*
 * Splits a string on a delimiter, trims white space in place, decodes URL escapes and reads a
 * leading decimal integer; the trims return the string they changed, so calls chain.
 */
#include "common/text_utils.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

// Appends to elems without clearing it; getline yields no field after a trailing delimiter, so
// "a,b," gives "a" and "b", and an empty string gives none.
std::vector<std::string>& split(const std::string& s, char delim, std::vector<std::string>& elems) {
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, delim)) elems.push_back(item);
  return elems;
}

std::vector<std::string> split(const std::string& s, char delim) {
  std::vector<std::string> elems;
  split(s, delim, elems);
  return elems;
}

static bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string& ltrim(std::string& s) {
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  s.erase(0, i);
  return s;
}

std::string& rtrim(std::string& s) {
  size_t n = s.size();
  while (n > 0 && is_space(s[n - 1])) --n;
  s.erase(n);
  return s;
}

std::string& trim(std::string& s) { return ltrim(rtrim(s)); }

void url_decode(std::string* s) {
  const std::string& in = *s;
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Up to two characters follow, read as strtol base 16 would; skipped even when not hex.
      std::string hex = in.substr(i + 1, 2);
      // Text that is not hex reads as 0, so "%zz" emits a zero byte; a "%4" at the very end takes
      // one character.
      long v = std::strtol(hex.c_str(), nullptr, 16);
      out.push_back(static_cast<char>(v & 0xFF));
      i += hex.size();
    } else {
      out.push_back(c);
    }
  }
  *s = std::move(out);
}

int64_t parse_long(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }
