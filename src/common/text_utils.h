#pragma once
#include <cstdint>
#include <string>
#include <vector>

std::vector<std::string>& split(const std::string& s, char delim, std::vector<std::string>& elems);
std::vector<std::string> split(const std::string& s, char delim);

std::string& ltrim(std::string& s);
std::string& rtrim(std::string& s);
std::string& trim(std::string& s);

void url_decode(std::string* s);

// Leading decimal value in the manner of strtol(…, 10): white space and sign
// accepted, stops at the first non-digit, 0 without digits; saturates like
// strtol of a 64-bit long, on 32-bit builds too.
int64_t parse_long(const std::string& s);
