/*
 * Turns untrusted or binary input into strict forms: byte strings into valid UTF-8, bytes to and
 * from padded Base64, and JSON numbers into bounded unsigned integers. The UTF-8 repair always
 * yields a string, while the Base64 decoder and the number reader answer nullopt for input they do
 * not accept. The functions keep no state between calls; the two Base64 directions share only the
 * standard alphabet, as a table for encoding and as character ranges for decoding.
 */
#include "text.h"

#include <cmath>

namespace vp {

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    // C0 and C1 could only start overlong forms, so they fall to the final else along with stray
    // continuation bytes and F5 to FF.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // After E0 a low second byte would be overlong; after ED a high one would encode a surrogate
      // (U+D800 to U+DFFF).
      if (c == 0xE0)
        lo = 0xA0;
      else if (c == 0xED)
        hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      // The same for four bytes: F0 needs 90 or more to avoid overlong forms, F4 needs 8F or less
      // to stay within U+10FFFF.
      if (c == 0xF0)
        lo = 0x90;
      else if (c == 0xF4)
        hi = 0x8F;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // Each maximal valid prefix of a broken sequence becomes one replacement character.
    std::size_t k = 1;
    // k ends as the count of good bytes. For E2 82 41 it stops at 2, so one replacement is written
    // and the 41 is read again as "A".
    for (; k <= need; ++k) {
      if (i + k >= s.size())
        break;
      auto t = static_cast<unsigned char>(s[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (t < l || t > h)
        break;
    }
    if (k > need) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += REPLACEMENT;
      i += k;
    }
  }
  return out;
}

namespace {

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

} // namespace

std::string encodeBase64(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < data.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += BASE64_ALPHABET[n >> 18];
    out += BASE64_ALPHABET[(n >> 12) & 63];
    out += BASE64_ALPHABET[(n >> 6) & 63];
    out += BASE64_ALPHABET[n & 63];
  }
  // One or two bytes remain, zero-filled on the right: the single byte 4D gives indexes 19 and 16,
  // hence "TQ==".
  if (i < data.size()) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (i + 1 < data.size())
      n |= std::uint32_t{data[i + 1]} << 8;
    out += BASE64_ALPHABET[n >> 18];
    out += BASE64_ALPHABET[(n >> 12) & 63];
    out += i + 1 < data.size() ? BASE64_ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::nullopt;
  std::size_t padding = 0;
  // Stops at two; a third "=" stays in the data and is rejected by base64Value.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
    ++padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    int v = base64Value(text[i]);
    if (v < 0)
      return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet written, so acc cannot overflow and the final check sees just
      // the leftovers. "TQ==" ends with acc 0 and 4 bits; "TR==" ends with acc 1 and is refused.
      acc &= (1u << bits) - 1;
    }
  }
  // Padding must be exactly what the last group needs, and the bits it leaves over must be zero.
  if (acc != 0 || (padding == 0 && bits != 0) || (padding == 1 && bits != 2) || (padding == 2 && bits != 4))
    return std::nullopt;
  return out;
}

std::optional<std::uint64_t> jsonToUnsigned(const Json& v, std::uint64_t max) {
  // Tested before the signed case, since is_number_integer() also holds for unsigned values and
  // reading those as int64 would turn the largest negative.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    return n <= max ? std::optional(n) : std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) <= max ? std::optional(static_cast<std::uint64_t>(n))
                                                          : std::nullopt;
  }
  // Whole floats count as integers: 3.0 gives 3, while 1.5, -1.0 and infinity give nullopt. The
  // range test must precede the cast, which is undefined for values that do not fit.
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^64 is the first double above every uint64; below it the conversion is exact for whole numbers.
    if (std::isfinite(d) && d >= 0 && std::floor(d) == d && d < 18446744073709551616.0 &&
        static_cast<std::uint64_t>(d) <= max)
      return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

} // namespace vp
