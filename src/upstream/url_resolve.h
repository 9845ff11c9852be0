#pragma once
#include <string>

// Resolves `ref` (a URI reference as a playlist or a Location header writes
// it) against the absolute URL `base`, as RFC 3986 section 5.2 does. A `ref`
// with a scheme of its own comes back unchanged, byte for byte, and so does
// any `ref` when `base` has no scheme. The authority is kept as text, so the
// placeholder hosts "@" and "~" of a base stay in the result.
std::string resolve_url(const std::string& base, const std::string& ref);
