#pragma once
#include <string>
#include <vector>

#include "upstream/header.h"

// Headers an operator (--header) or a player (header= on /stream) adds to
// upstream requests.

// "Name: value" (white space around the value dropped) into `out`. False when
// the name is not a token or names a header the client writes itself or that
// frames a message, or when the value holds a control character other than
// tab (CR, LF and NUL among them).
bool parse_request_header(const std::string& text, header* out);

// The operator's headers, for every upstream request. Set before the first
// request and not changed while any runs.
extern std::vector<header> upstream_headers;

// The header lines (each ended by CR LF) a request adds after its own: the
// operator's, then `own`, where a name in `own` replaces the operator's
// header of that name. Over TLS a User-Agent of ours comes first unless one
// is given.
std::string extra_header_lines(const std::vector<header>& own, bool tls);

// `own` with one Cookie header whose value merges the jar's pairs (`jar`)
// into the Cookie values given in `own`, or, when `own` gives none, in the
// operator's; a given pair wins over the jar's of the same name. `own`
// unchanged when `jar` is empty.
std::vector<header> with_cookies(const std::vector<header>& own, const std::string& jar);
