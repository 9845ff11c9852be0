/*
 * Checks header lines given for upstream requests and builds the extra lines a request carries: a
 * default User-Agent over TLS, the process-wide upstream_headers unless overridden, and the
 * request's own headers. with_cookies folds the Cookie values of one list together with the jar's
 * pairs into a single Cookie header.
 */
#include "upstream/request_headers.h"

#include <strings.h>

#include <cstring>

#include "upstream/cookie_jar.h"

#ifndef SP_VERSION
#define SP_VERSION "unknown"
#endif

std::vector<header> upstream_headers;

namespace {

// A token character is visible ASCII outside the listed separators, so a name holding a space or a
// colon fails.
bool token_char(unsigned char c) {
  return c > 0x20 && c < 0x7f && !strchr("\"(),/:;<=>?@[\\]{}", c);
}

// A second one of these would change what the request asks for or where it
// ends.
const char* const kReserved[] = {"Host",   "Connection", "Range",      "Content-Length",
                                 "Transfer-Encoding", "TE", "Upgrade", "Expect",
                                 "Keep-Alive", "Trailer"};

bool same_name(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool named_in(const std::vector<header>& list, const std::string& name) {
  for (const header& h : list)
    if (same_name(h.name, name)) return true;
  return false;
}

void append_line(std::string* out, const header& h) {
  *out += h.name;
  *out += ": ";
  *out += h.value;
  *out += "\r\n";
}

}  // namespace

bool parse_request_header(const std::string& text, header* out) {
  const size_t colon = text.find(':');
  // No colon at all, or an empty name as in ":x", is refused.
  if (colon == std::string::npos || colon == 0) return false;
  const std::string name = text.substr(0, colon);
  for (unsigned char c : name)
    if (!token_char(c)) return false;
  // Names the request builds itself are refused in any letter case, so "host: x" fails too.
  for (const char* r : kReserved)
    if (same_name(name, r)) return false;
  size_t b = colon + 1;
  size_t e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  for (size_t i = b; i < e; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Control bytes other than tab, CR and LF among them, would split or end the header line, so
    // the value may not hold them.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  out->name = name;
  out->value = text.substr(b, e - b);
  return true;
}

std::string extra_header_lines(const std::vector<header>& own, bool tls) {
  std::string lines;
  // The default User-Agent is added only over TLS and only when neither list names one.
  if (tls && !named_in(own, "User-Agent") && !named_in(upstream_headers, "User-Agent"))
    lines = "User-Agent: streamproxy/" SP_VERSION "\r\n";
  for (const header& h : upstream_headers)
    if (!named_in(own, h.name)) append_line(&lines, h);
  for (const header& h : own) append_line(&lines, h);
  return lines;
}

std::vector<header> with_cookies(const std::vector<header>& own, const std::string& jar) {
  // With an empty jar the headers are returned unchanged and several Cookie headers stay separate.
  if (jar.empty()) return own;
  // Cookie values come from one list only: the request's own when it has any, else the global
  // ones, so the two never mix.
  const std::vector<header>& source = named_in(own, "Cookie") ? own : upstream_headers;
  std::vector<std::string> given;
  for (const header& h : source)
    if (same_name(h.name, "Cookie")) given.push_back(h.value);
  std::vector<header> out;
  for (const header& h : own)
    if (!same_name(h.name, "Cookie")) out.push_back(h);
  // Given to extra_header_lines as `own`, this Cookie header keeps the global Cookie lines out,
  // since own now names one.
  out.push_back(header{"Cookie", merge_cookie_values(given, jar)});
  return out;
}
