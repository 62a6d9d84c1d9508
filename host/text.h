#pragma once
// Text helpers every module shares: one policy for repairing UTF-8, standard Base64, and the range check of
// JSON numbers that stand for unsigned integers.
#include "json.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vp {

// The bytes as valid UTF-8: each maximal part of a broken sequence becomes one U+FFFD, as browsers decode.
std::string toValidUtf8(std::string_view bytes);

// Standard Base64 with padding.
std::string encodeBase64(std::span<const std::uint8_t> bytes);
// The bytes of padded standard Base64; nullopt for anything else (bad characters, missing padding, spare
// bits that are not zero).
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

// A JSON number as a whole number in 0 … max: integers, and floats with no fraction part (JavaScript may
// send 30.0 for 30). nullopt for anything else: negatives, fractions, values above max, non-numbers.
std::optional<std::uint64_t> jsonToUnsigned(const Json& value, std::uint64_t max);

} // namespace vp
