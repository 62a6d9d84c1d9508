#pragma once
// Raw deflate (no zlib or gzip wrapper), as the page's DecompressionStream("deflate-raw") reads it: several
// runs of bytes compressed as one stream, for frame groups whose bytes shrink well (a flash, a new slide).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vp {

// The runs compressed one after the other, or nothing when the result would not fit in half their size: the
// work stops early on bytes that do not shrink (moving video), so trying costs little.
std::optional<std::string> deflateHalving(std::span<const std::span<const std::uint8_t>> runs);

} // namespace vp
