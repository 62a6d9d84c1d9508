// Test images that differ per row, column, channel and frame, so that a flipped, shifted or stale
// copy never passes for the right one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velko::test {

inline std::uint8_t patternByte(int x, int y, int channel, int seed) {
  return static_cast<std::uint8_t>(x * 3 + channel * 41 + y * 7 + seed * 13);
}

// Top-down BGR, no padding: what a sender hands to vxSendFrame.
inline std::vector<std::uint8_t> makeFrame(int width, int height, int seed) {
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 3);
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        frame[i++] = patternByte(x, y, c, seed);
      }
    }
  }
  return frame;
}

// The same frame as a bottom-up bitmap, each byte shifted right by `dim` bits.
inline std::vector<std::uint8_t> makeBottomUp(int width, int height, int seed, int dim = 0) {
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  std::vector<std::uint8_t> frame(stride * height, 0);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = frame.data() + stride * (height - 1 - y);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        row[x * 3 + c] = static_cast<std::uint8_t>(patternByte(x, y, c, seed) >> dim);
      }
    }
  }
  return frame;
}

} // namespace velko::test
