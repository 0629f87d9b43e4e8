// Bytes: an owned, growable byte buffer, the form in which element codecs
// hand out encoded elements and in which a spec keeps typed Box bounds.
#pragma once

#include <cstddef>
#include <vector>

namespace tavrel::spaces {

using Bytes = std::vector<std::byte>;

}  // namespace tavrel::spaces
