/*
 * Resolves a URI reference against a base URL. Each is split into scheme, authority, path, query
 * and fragment, and the target takes each part from the reference or the base. Paths are merged
 * and stripped of dot segments, then the parts are joined again. Presence flags are kept apart
 * from the text, so a bare "?" survives as an empty query.
 */
#include "upstream/url_resolve.h"

#include <cctype>

namespace {

struct Parts {
  bool has_scheme = false, has_authority = false, has_query = false, has_fragment = false;
  std::string scheme, authority, path, query, fragment;
};

bool valid_scheme(const std::string& s) {
  if (s.empty() || !isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Splits as the regular expression of RFC 3986 appendix B does; a scheme that
// breaks the scheme grammar makes the text a relative path instead.
Parts split_uri(const std::string& u) {
  Parts p;
  size_t i = 0;
  // A colon counts only before any '/', '?' or '#', so "a/b:c" is all path; "1x:y" fails the
  // scheme grammar and is a path too.
  const size_t colon = u.find_first_of(":/?#");
  if (colon != std::string::npos && u[colon] == ':' && valid_scheme(u.substr(0, colon))) {
    p.has_scheme = true;
    p.scheme = u.substr(0, colon);
    i = colon + 1;
  }
  if (u.compare(i, 2, "//") == 0) {
    const size_t end = u.find_first_of("/?#", i + 2);
    p.has_authority = true;
    p.authority = u.substr(i + 2, end == std::string::npos ? std::string::npos : end - i - 2);
    i = end == std::string::npos ? u.size() : end;
  }
  size_t end = u.find_first_of("?#", i);
  p.path = u.substr(i, end == std::string::npos ? std::string::npos : end - i);
  i = end == std::string::npos ? u.size() : end;
  if (i < u.size() && u[i] == '?') {
    end = u.find('#', i);
    p.has_query = true;
    p.query = u.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
    i = end == std::string::npos ? u.size() : end;
  }
  if (i < u.size()) {
    p.has_fragment = true;
    p.fragment = u.substr(i + 1);
  }
  return p;
}

bool starts(const std::string& s, size_t at, const char* prefix) {
  return s.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

void drop_last_segment(std::string* out) {
  const size_t slash = out->rfind('/');
  // Erases from the last slash on, that slash included, so "/a/b" becomes "/a"; with no slash the
  // output is emptied.
  out->erase(slash == std::string::npos ? 0 : slash);
}

std::string remove_dot_segments(const std::string& path) {
  std::string in = path;
  std::string out;
  size_t i = 0;  // start of what is left of the input
  // For example, "/a/b/../c/./d" appends "/a" and "/b", drops "/b" at "/../", appends "/c", skips
  // "/./" and ends as "/a/c/d".
  while (i < in.size()) {
    const size_t rest = in.size() - i;
    if (starts(in, i, "../")) {
      i += 3;
    } else if (starts(in, i, "./")) {
      i += 2;
    } else if (starts(in, i, "/./")) {
      i += 2;
    } else if (rest == 2 && starts(in, i, "/.")) {
      in.replace(i, 2, "/");
    } else if (starts(in, i, "/../")) {
      i += 3;
      drop_last_segment(&out);
    } else if (rest == 3 && starts(in, i, "/..")) {
      in.replace(i, 3, "/");
      drop_last_segment(&out);
    } else if ((rest == 1 && in[i] == '.') || (rest == 2 && starts(in, i, ".."))) {
      i = in.size();
    } else {
      const size_t next = in.find('/', i + 1);
      const size_t stop = next == std::string::npos ? in.size() : next;
      out.append(in, i, stop - i);
      i = stop;
    }
  }
  return out;
}

std::string merge(const Parts& base, const std::string& ref_path) {
  if (base.has_authority && base.path.empty()) return "/" + ref_path;
  const size_t slash = base.path.rfind('/');
  return slash == std::string::npos ? ref_path : base.path.substr(0, slash + 1) + ref_path;
}

}  // namespace

std::string resolve_url(const std::string& base, const std::string& ref) {
  const Parts r = split_uri(ref);
  if (r.has_scheme) return ref;
  const Parts b = split_uri(base);
  if (!b.has_scheme) return ref;

  Parts t;
  if (r.has_authority) {
    t.has_authority = true;
    t.authority = r.authority;
    t.path = remove_dot_segments(r.path);
    t.has_query = r.has_query;
    t.query = r.query;
  } else {
    if (r.path.empty()) {
      t.path = b.path;
      t.has_query = r.has_query || b.has_query;
      t.query = r.has_query ? r.query : b.query;
    } else {
      t.path = remove_dot_segments(r.path[0] == '/' ? r.path : merge(b, r.path));
      t.has_query = r.has_query;
      t.query = r.query;
    }
    t.has_authority = b.has_authority;
    t.authority = b.authority;
  }

  std::string out = b.scheme + ":";
  if (t.has_authority) out += "//" + t.authority;
  out += t.path;
  if (t.has_query) out += "?" + t.query;
  // Only the reference's fragment is used; the base's fragment is always dropped.
  if (r.has_fragment) out += "#" + r.fragment;
  return out;
}
