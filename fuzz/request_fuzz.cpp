// Client bytes as the request thread reads them: the request line through a
// socket (readline, split, parse_url with url_decode), the header lines, the
// not-found reply built from the decoded path; and the text helpers on the raw
// input. Checks properties, not just the absence of crashes.
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <string>

#include "common/text_utils.h"
#include "fuzz_support.h"
#include "http/request.h"
#include "upstream/url_resolve.h"

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void check_text_helpers(const std::string& text) {
  // split is undone by joining the pieces (a trailing delimiter gives no piece).
  for (char delim : {' ', ',', ';', '&'}) {
    std::vector<std::string> pieces = split(text, delim);
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i) joined.push_back(delim);
      joined += pieces[i];
    }
    if (!text.empty() && text.back() == delim) joined.push_back(delim);
    fuzz_check(joined == text, "split pieces joined differ from the text");
  }

  std::string t = text;
  trim(t);
  fuzz_check(t.empty() || (!is_space(t.front()) && !is_space(t.back())), "trim left white space");
  fuzz_check(text.find(t) != std::string::npos, "trim result is not part of the text");

  std::string d = text;
  url_decode(&d);
  fuzz_check(d.size() <= text.size(), "url_decode grew the text");
  if (text.find('%') == std::string::npos) {
    std::string plus = text;
    for (char& c : plus)
      if (c == '+') c = ' ';
    fuzz_check(d == plus, "url_decode changed text without escapes");
  }
}

// A scheme as RFC 3986 writes it, followed by ":".
bool has_scheme(const std::string& u) {
  const size_t colon = u.find_first_of(":/?#");
  if (colon == std::string::npos || u[colon] != ':' || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(u[0]))) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = u[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Playlist and redirect references against the URL they came from: the first
// line is the base, the second the reference.
void check_resolve(const std::string& text) {
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) return;
  const std::string base = text.substr(0, nl);
  const std::string ref = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
  const std::string r = resolve_url(base, ref);
  if (has_scheme(ref) || !has_scheme(base)) {
    fuzz_check(r == ref, "absolute reference (or schemeless base) not kept as it is");
  } else {
    const std::string scheme = base.substr(0, base.find(':') + 1);
    fuzz_check(r.compare(0, scheme.size(), scheme) == 0, "resolved URL lost the base's scheme");
    fuzz_check(has_scheme(r), "resolved URL has no scheme");
  }
}

void check_target(const std::string& target) {
  Request r(-1, 0, nullptr, nullptr);
  r.parse_url(target);
  // The path is the decoded text before the first "?".
  std::string path = target.substr(0, target.find('?'));
  url_decode(&path);
  fuzz_check(r.resource == path, "resource is not the decoded path");
  // Parameter names are never decoded, so each stands in the query as written.
  const size_t q = target.find('?');
  const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
  for (const Param& p : r.params)
    fuzz_check(query.find(p.name) != std::string::npos, "parameter name not in the query");
  for (const Param& p : r.params) {
    const std::string* v = r.get_param(p.name);
    fuzz_check(v != nullptr, "get_param misses a parsed name");
  }
  r.start_from();
}

void check_request_stream(const std::string& bytes) {
  SocketPair sp(SOCK_STREAM);
  sp.send(bytes);
  sp.end_input();
  Request r(sp.ours, 0, nullptr, nullptr);
  bool rejected = false;
  try {
    r.parse_resource();
    r.skip_headers();
  } catch (const Http406& e) {
    rejected = true;
    fuzz_check(std::strcmp(e.what(), "Invalid Request") == 0, "406 with an unexpected message");
  }
  if (rejected) return;
  // The reply head built from the client's path must stay one status line,
  // five header lines and the blank line, whatever the path holds.
  r.respond_404(r.resource);
  const std::string head = sp.drain();
  size_t lines = 0;
  for (char c : head) lines += (c == '\n');
  fuzz_check(lines == 7, "not-found head does not have 7 lines");
  fuzz_check(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0,
             "not-found head does not end with the blank line");
  fuzz_check(head.find("\r\n") == head.find('\n') - 1, "status line ends in a bare line feed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check_text_helpers(input);
  check_resolve(input);
  check_target(input);
  check_request_stream(input);
  return 0;
}
