#pragma once
#include <string>

// One HTTP header; the name keeps its case as received or given.
struct header {
  std::string name;
  std::string value;
};
