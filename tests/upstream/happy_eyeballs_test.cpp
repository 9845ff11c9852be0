// The order in which the addresses of a name are tried, and the memory of
// the family that won.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upstream/happy_eyeballs.h"

namespace {

// Builds an address from text: IPv6 when the text holds a colon, IPv4 otherwise. The port stays
// zero because only the order of the addresses is compared.
sockaddr_storage address(const std::string& text) {
  sockaddr_storage a{};
  if (text.find(':') != std::string::npos) {
    a.ss_family = AF_INET6;
    inet_pton(AF_INET6, text.c_str(), &reinterpret_cast<sockaddr_in6&>(a).sin6_addr);
  } else {
    a.ss_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in&>(a).sin_addr);
  }
  return a;
}

// Turns addresses back into text so the expected orders read as written; any family other than
// IPv4 is printed as IPv6.
std::vector<std::string> texts(const std::vector<sockaddr_storage>& in) {
  std::vector<std::string> out;
  for (const sockaddr_storage& a : in) {
    char t[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, t, sizeof t);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, t, sizeof t);
    out.push_back(t);
  }
  return out;
}

// interleave leads with the remembered family. It leads with the first resolved address's family
// when first_family is 0 or absent from the list. It then alternates, and once one family runs out
// the rest of the other follows in resolver order. Three IPv6 and two IPv4 addresses thus come out
// as 6, 4, 6, 4, 6.
TEST(HappyEyeballs, FamiliesTakeTurns) {
  struct Case {
    const char* name;
    std::vector<std::string> resolved;
    int first_family;
    std::vector<std::string> expected;
  } cases[] = {
      {"the resolver's first family leads", {"::1", "::2", "::3", "10.0.0.1", "10.0.0.2"}, 0,
       {"::1", "10.0.0.1", "::2", "10.0.0.2", "::3"}},
      {"a remembered family leads", {"::1", "::2", "10.0.0.1"}, AF_INET, {"10.0.0.1", "::1", "::2"}},
      {"a remembered family the name no longer has", {"::1", "::2"}, AF_INET, {"::1", "::2"}},
      {"one family keeps its order", {"10.0.0.2", "10.0.0.1"}, 0, {"10.0.0.2", "10.0.0.1"}},
      {"nothing", {}, AF_INET6, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<sockaddr_storage> in;
    for (const std::string& t : c.resolved) in.push_back(address(t));
    EXPECT_EQ(texts(happy_eyeballs::interleave(in, c.first_family)), c.expected);
  }
}

TEST(HappyEyeballs, TheWinnerIsRememberedForTenMinutes) {
  // The remembered families live in one table for the whole process, so it is cleared at the start
  // and at the end to keep other tests out of it.
  happy_eyeballs::forget_all();
  const long t0 = 5000000;
  EXPECT_EQ(happy_eyeballs::preferred_family("dual.test", t0), 0);
  happy_eyeballs::remember("dual.test", AF_INET, t0);
  happy_eyeballs::remember("proxy.test", AF_INET6, t0);
  // A win is still remembered 599999 after it and gone at 600000, so these times count
  // milliseconds for the ten minutes.
  EXPECT_EQ(happy_eyeballs::preferred_family("dual.test", t0 + 599999), AF_INET);
  EXPECT_EQ(happy_eyeballs::preferred_family("proxy.test", t0 + 1), AF_INET6);
  EXPECT_EQ(happy_eyeballs::preferred_family("other.test", t0 + 1), 0);
  EXPECT_EQ(happy_eyeballs::preferred_family("dual.test", t0 + 600000), 0);
  // A later win starts the ten minutes again.
  happy_eyeballs::remember("proxy.test", AF_INET, t0 + 500000);
  // Remembered again at t0 + 500000, the entry still holds 400000 later.
  EXPECT_EQ(happy_eyeballs::preferred_family("proxy.test", t0 + 900000), AF_INET);
  // The table is bounded: the name remembered longest ago goes.
  for (size_t i = 0; i < happy_eyeballs::kMaxRemembered; ++i)
    happy_eyeballs::remember("n" + std::to_string(i), AF_INET, t0 + 500001 + static_cast<long>(i));
  // Storing kMaxRemembered newer names pushes proxy.test out of the table, while n0, the oldest of
  // the new names, stays.
  EXPECT_EQ(happy_eyeballs::preferred_family("proxy.test", t0 + 900000), 0);
  EXPECT_EQ(happy_eyeballs::preferred_family("n0", t0 + 900000), AF_INET);
  happy_eyeballs::forget_all();
}

}  // namespace
