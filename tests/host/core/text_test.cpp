// The shared text helpers: one UTF-8 repair policy, Base64, the range check of unsigned JSON numbers.
#include "text.h"

#include <gtest/gtest.h>

#include <limits>

namespace vp {
namespace {

TEST(Utf8, EachMaximalBrokenPartBecomesOneReplacementCharacter) {
  // U+FFFD encoded as UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  // Bytes that could still begin a valid character are replaced together: E2 82 gives one mark. ED
  // cannot be followed by A0, nor F4 by 90, so there each byte is broken by itself and gets its
  // own mark.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"ação ✓ 😀", "ação ✓ 😀"},
      {"\xff", R},
      {"a\x80z", "a" + R + "z"},
      {"\xc3", R}, // cut short at the end
      {"\xe2\x82"
       "z",
       R + "z"},                           // one replacement for the valid prefix
      {"\xc0\xaf", R + R},                 // overlong
      {"\xed\xa0\x80", R + R + R},         // surrogate
      {"\xf4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
      {"\xf0\x9f\x98", R},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(toValidUtf8(in), out) << in;
}

TEST(Base64, RoundTripsAndRejectsWhatIsNotPaddedStandardBase64) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // The last input needs an explicit length because it contains a zero byte. Its bits FF FE 00
  // split into 63, 63, 56, 0, which is "//4A" and covers the slash of the standard alphabet.
  const std::vector<std::pair<std::string, std::string>> encoded = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, text] : encoded) {
    EXPECT_EQ(encodeBase64(bytes(plain)), text) << plain;
    EXPECT_EQ(decodeBase64(text), bytes(plain)) << text;
  }
  // "Zh==" has the right shape, but h is 33, which leaves a set bit beyond the single byte; "Zg=="
  // is the only accepted spelling of "f". The others have missing, surplus or misplaced padding, a
  // character outside the alphabet, or a line break.
  for (std::string bad : {"Zg", "Zg=", "Zh==", "Zm9v=", "Z===", "====", "Zm-v", "Zm9v\n", "Zg==Zg=="})
    EXPECT_EQ(decodeBase64(bad), std::nullopt) << bad;
}

TEST(JsonToUnsigned, WholeNumbersInRangeOnly) {
  constexpr std::uint64_t U32 = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    Json value;
    // Inclusive limit: 10 against 9 fails, while a value equal to the limit passes.
    std::uint64_t max;
    // An empty result marks rejection, so it cannot be confused with an accepted 0.
    std::optional<std::uint64_t> result;
  };
  // -0.5 must fail although truncation would make it 0. The floating value 2^64 is the delicate
  // one: the largest 64-bit integer rounds up to it as a double, so a plain floating comparison
  // with the limit would let it through.
  const std::vector<Case> cases = {
      {0, U32, 0},
      {30, U32, 30},
      {30.0, U32, 30},
      {4294967295u, U32, U32},
      {4294967296u, U32, std::nullopt},
      {4294967295.0, U32, U32},
      {4294967296.0, U32, std::nullopt},
      {-1, U32, std::nullopt},
      {-0.5, U32, std::nullopt},
      {29.5, U32, std::nullopt},
      {"30", U32, std::nullopt},
      {nullptr, U32, std::nullopt},
      {true, U32, std::nullopt},
      {std::numeric_limits<double>::infinity(), U32, std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max()},
      {18446744073709551616.0, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {10, 9, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jsonToUnsigned(c.value, c.max), c.result) << c.value.dump() << " max " << c.max;
}

} // namespace
} // namespace vp
