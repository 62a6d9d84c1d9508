// I420 frames as the page writes them for the camera, turned into the camera's 24-bit BGR.
#include "vcam_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace vp {
namespace {

using Rgb = std::array<int, 3>;

// BT.709, studio range, as the page's conversion worker writes it.
std::array<std::uint8_t, 3> yuv(Rgb c) {
  double r = c[0] / 255.0, g = c[1] / 255.0, b = c[2] / 255.0;
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  auto q = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
  return {q(16 + 219 * y), q(128 + 224 * (b - y) / 1.8556), q(128 + 224 * (r - y) / 1.5748)};
}

// An I420 frame whose pixel (x, y) has the colour at(x, y); each chroma sample from its block's top-left pixel.
template <class At> std::vector<std::uint8_t> i420(std::uint32_t w, std::uint32_t h, At at) {
  const std::size_t luma = std::size_t(w) * h;
  std::vector<std::uint8_t> out(luma * 3 / 2);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      out[std::size_t(y) * w + x] = yuv(at(x, y))[0];
  for (std::uint32_t y = 0; y < h; y += 2)
    for (std::uint32_t x = 0; x < w; x += 2) {
      auto c = yuv(at(x, y));
      const std::size_t at2 = std::size_t(y / 2) * (w / 2) + x / 2;
      out[luma + at2] = c[1];
      out[luma + luma / 4 + at2] = c[2];
    }
  return out;
}

Rgb bgrAt(const std::vector<std::uint8_t>& bgr, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = bgr.data() + (std::size_t(y) * w + x) * 3;
  return {p[2], p[1], p[0]};
}

TEST(VcamFrame, SizesOfBothFormats) {
  EXPECT_EQ(i420FrameBytes(1280, 720), 1382400u);
  EXPECT_EQ(bgrFrameBytes(1280, 720), 2764800u);
  EXPECT_EQ(i420FrameBytes(2, 2), 6u);
  for (auto [w, h] : {std::pair{0u, 720u}, {1280u, 0u}, {1281u, 720u}, {1280u, 721u}, {0x40000000u, 2u}}) {
    EXPECT_EQ(i420FrameBytes(w, h), 0u) << w << "x" << h;
    EXPECT_FALSE(I420ToBgr(w, h).ready()) << w << "x" << h;
  }
}

TEST(VcamFrame, ColoursComeBackWithinThreeTopDownInBlueGreenRedOrder) {
  // Four quadrants of different colours catch swapped chroma planes, a flipped picture and a swapped byte
  // order; the plain colours the extremes of the range.
  const Rgb quadrants[] = {{200, 30, 60}, {20, 180, 90}, {40, 60, 220}, {250, 250, 250}};
  const Rgb plain[] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128}};
  for (auto [w, h] : {std::pair{1280u, 720u}, {1920u, 1080u}, {64u, 48u}, {36u, 6u}}) {
    auto frame = i420(w, h, [&](std::uint32_t x, std::uint32_t y) {
      return quadrants[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
    });
    I420ToBgr converter(w, h);
    ASSERT_TRUE(converter.ready()) << w << "x" << h;
    std::vector<std::uint8_t> bgr(bgrFrameBytes(w, h));
    ASSERT_TRUE(converter.convert(frame.data(), frame.size(), bgr.data(), bgr.size())) << w << "x" << h;
    const std::uint32_t xs[] = {w / 4, w * 3 / 4}, ys[] = {h / 4, h * 3 / 4};
    for (int q = 0; q < 4; ++q) {
      Rgb got = bgrAt(bgr, w, xs[q % 2], ys[q / 2]);
      for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], quadrants[q][i], 3) << w << "x" << h << " quadrant " << q;
    }
  }
  I420ToBgr converter(16, 16);
  for (const Rgb& c : plain) {
    auto frame = i420(16, 16, [&](std::uint32_t, std::uint32_t) { return c; });
    std::vector<std::uint8_t> bgr(bgrFrameBytes(16, 16));
    ASSERT_TRUE(converter.convert(frame.data(), frame.size(), bgr.data(), bgr.size()));
    Rgb got = bgrAt(bgr, 16, 8, 8);
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(got[i], c[i], 3) << c[0] << "," << c[1] << "," << c[2];
  }
}

TEST(VcamFrame, BuffersShorterThanTheirFramesAreRefusedWithoutWriting) {
  I420ToBgr converter(64, 48);
  std::vector<std::uint8_t> frame(i420FrameBytes(64, 48), 128);
  const std::size_t bgrBytes = bgrFrameBytes(64, 48);
  for (auto [in, out] : {std::pair{frame.size() - 1, bgrBytes}, {frame.size(), bgrBytes - 1}}) {
    std::vector<std::uint8_t> bgr(bgrBytes, 0xAB);
    EXPECT_FALSE(converter.convert(frame.data(), in, bgr.data(), out));
    EXPECT_EQ(bgr, std::vector<std::uint8_t>(bgrBytes, 0xAB));
  }
  std::vector<std::uint8_t> bgr(bgrBytes);
  EXPECT_FALSE(converter.convert(nullptr, frame.size(), bgr.data(), bgr.size()));
  EXPECT_FALSE(I420ToBgr(63, 48).convert(frame.data(), frame.size(), bgr.data(), bgr.size()));
  // Larger buffers than the frames are fine: only the frame's bytes are read and written.
  std::vector<std::uint8_t> bigger(bgrBytes + 100, 0xCD);
  frame.resize(frame.size() + 100, 0);
  EXPECT_TRUE(converter.convert(frame.data(), frame.size(), bigger.data(), bigger.size()));
  EXPECT_EQ(bigger.back(), 0xCD);
  EXPECT_NE(bigger.front(), 0xCD);
}

} // namespace
} // namespace vp
