// Cache-map text as /update-cache-map delivers it (first line) and upstream
// URL paths (the following lines): every server chosen is one named in the
// text, and invalidating each chosen server runs the map dry.
#include <set>
#include <string>

#include "cachemap/cachemap.h"
#include "common/text_utils.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = cut(input, "\n");
  const std::string text = lines[0];

  std::set<std::string> names;
  size_t servers = 0;
  for (const std::string& ring : split(text, ';'))
    for (const std::string& s : split(ring, ',')) {
      names.insert(s);
      ++servers;
    }

  CacheMap map;
  map.setCacheMapString(text);
  size_t invalidations = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string path = lines[i];
    const std::string key = cache_key_for_path(path);
    fuzz_check(path.find(key) != std::string::npos, "key is not part of the path");
    fuzz_check(key.find('?') == std::string::npos, "key holds a query");
    const std::string a = map.getServerFor(path);
    const std::string b = map.getServerFor(path);
    fuzz_check(a == b, "same path, different server on an unchanged map");
    if (a.empty()) continue;
    // An empty name is a server too (",," in the text), but it never comes back
    // as a choice distinguishable from "none": skip it.
    fuzz_check(names.count(a) == 1, "chosen server not named in the map text");
    map.invalidateServer(a);
    ++invalidations;
  }
  fuzz_check(invalidations <= servers, "more live choices than servers");

  // Keep choosing and invalidating: the map must run dry within the server count.
  size_t rounds = 0;
  for (;;) {
    const std::string s = map.getServerFor("/a/b/c");
    if (s.empty()) break;
    map.invalidateServer(s);
    fuzz_check(++rounds <= servers, "map never runs out of servers");
  }
  // A new text brings every server back.
  map.setCacheMapString(text);
  if (!names.empty() && names.count("") == 0)
    fuzz_check(!map.getServerFor("/a/b/c").empty(), "no server after the map was set again");
  return 0;
}
