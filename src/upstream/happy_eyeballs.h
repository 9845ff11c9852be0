#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Connecting to a name with addresses of both families when one family's
// path is broken (an AAAA record and a route that drops): the addresses are
// tried in turn, each new attempt starting while the earlier ones go on, and
// the first to connect wins. The family that won is remembered per name, so
// that the next connection starts with it and does not pay the delay again.
namespace happy_eyeballs {

// Between the starts of two attempts; a failed attempt starts the next at once.
constexpr long kAttemptDelayMs = 250;
// How long the winning family of a name is preferred.
constexpr long kRememberMs = 10 * 60 * 1000;
// Names remembered at most; the one remembered longest ago goes first.
constexpr size_t kMaxRemembered = 256;

// The addresses with the families taking turns, the first being
// `first_family` when there is one of it (0: the family of the first
// address); within a family the resolver's order is kept.
std::vector<sockaddr_storage> interleave(const std::vector<sockaddr_storage>& in, int first_family);

// The family that last won for `host` (AF_INET or AF_INET6), 0 when none did
// within kRememberMs before `now_ms`.
int preferred_family(const std::string& host, int64_t now_ms);
void remember(const std::string& host, int family, int64_t now_ms);
void forget_all();

}  // namespace happy_eyeballs
