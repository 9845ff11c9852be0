/*
 * Parses playlist attribute lists into name/value pairs in order, reads a leading unsigned decimal
 * that saturates instead of wrapping, and turns a "0x"-prefixed string of 32 hex digits into 16
 * raw bytes.
 */
#include "hls/attribute_list.h"

#include <cctype>

#include "common/text_utils.h"

const std::string* AttributeList::find(const std::string& name) const {
  for (const auto& a : attrs)
    if (a.first == name) return &a.second;
  return nullptr;
}

AttributeList parse_attribute_list(const std::string& line, size_t from) {
  AttributeList list;
  size_t i = from;
  while (i < line.size()) {
    // Parsing stops where no '=' remains, so trailing text without one is dropped.
    const size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    std::string name = line.substr(i, eq - i);
    trim(name);
    std::string value;
    size_t next;
    // An unclosed quote takes the rest of the line; after a closing quote anything before the next
    // comma is skipped, so A="x"y,B=1 gives A=x and B=1.
    if (eq + 1 < line.size() && line[eq + 1] == '"') {
      const size_t close = line.find('"', eq + 2);
      const size_t stop = close == std::string::npos ? line.size() : close;
      value = line.substr(eq + 2, stop - eq - 2);
      next = close == std::string::npos ? line.size() : line.find(',', close);
    } else {
      next = line.find(',', eq + 1);
      value = line.substr(eq + 1, (next == std::string::npos ? line.size() : next) - eq - 1);
    }
    trim(value);
    list.attrs.emplace_back(std::move(name), std::move(value));
    if (next == std::string::npos) break;
    i = next + 1;
  }
  return list;
}

uint64_t leading_u64(const std::string& s, size_t from) {
  size_t i = from;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Checked before multiplying: v*10+d exceeds UINT64_MAX exactly when v > (UINT64_MAX-d)/10 in
    // integer division, so 21 digits return UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string parse_iv(std::string v) {
  trim(v);
  // Two prefix characters plus 32 hex digits make 34.
  if (v.size() != 34 || v[0] != '0' || (v[1] != 'x' && v[1] != 'X')) return std::string();
  std::string out(16, '\0');
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(v[2 + 2 * i]);
    const int lo = hex_value(v[3 + 2 * i]);
    if (hi < 0 || lo < 0) return std::string();
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}
