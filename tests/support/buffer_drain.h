#pragma once
#include <string>

#include "buffer/cbuffer.h"

// Everything the buffer holds now (see CBuffer::read_all).
inline std::string drain(CBuffer& b) { return b.read_all(); }
