#pragma once
#include <cstddef>

// The /status page: one HTML file with its chart library inlined, built into
// the binary (cmake/embed_status_page.cmake).
const char* status_page_data();
size_t status_page_size();
