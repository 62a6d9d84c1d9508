// The parts of the capture that need no desktop: source ids, frame sizes, colour conversion, thumbnails.
#include "desktop.h"
#include "tela.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>

namespace vp {
namespace {

using test::Rgb;

// The number must fill the whole rest of the id, with an optional sign and no spaces, and the kind
// is case-sensitive. One past the largest 64-bit value is refused, not wrapped round, while both
// extremes are accepted.
TEST(SourceId, ParsesKindAndSignedHandle) {
  struct Case {
    std::string id;
    std::optional<std::pair<std::string, std::int64_t>> expected;
  };
  const Case cases[] = {
      {"screen:12", {{"screen", 12}}},
      {"screen:+12", {{"screen", 12}}},
      {"window:-5", {{"window", -5}}},
      {"window:9223372036854775807", {{"window", INT64_MAX}}},
      {"window:-9223372036854775808", {{"window", INT64_MIN}}},
      {"window:9223372036854775808", std::nullopt},
      {"screen:abc", std::nullopt},
      {"screen", std::nullopt},
      {"monitor:1", std::nullopt},
      {"screen:", std::nullopt},
      {"screen:+", std::nullopt},
      {"screen:1:2", std::nullopt},
      {"Screen:1", std::nullopt},
      {"screen: 1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseSourceId(c.id);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.id;
    if (got) {
      EXPECT_EQ(got->kind, c.expected->first) << c.id;
      EXPECT_EQ(got->handle, c.expected->second) << c.id;
    }
  }
}

// The crop comes first and the fit works on its result. 1921 × 1081 is cropped to 1920 × 1080; the
// limit 1281 × 721 then allows about 1281 × 720.6, which becomes the even 1280 × 720. A side never
// falls below 2, as the 1 × 1 picture and the 2 × 2 limit show.
TEST(FrameSize, CropsToEvenAndFitsWithoutEnlarging) {
  struct Case {
    std::int64_t w, h;
    std::uint32_t largura, altura;
    FrameSize crop, out;
  };
  const Case cases[] = {
      {2560, 1440, 1920, 1080, {2560, 1440}, {1920, 1080}},
      {1280, 720, 1920, 1080, {1280, 720}, {1280, 720}},
      {2000, 2000, 1920, 1080, {2000, 2000}, {1080, 1080}},
      {1000, 1000, 1920, 1080, {1000, 1000}, {1000, 1000}},
      {1001, 601, 1920, 1080, {1000, 600}, {1000, 600}},
      {1, 1, 1920, 1080, {2, 2}, {2, 2}},
      {3, 5, 1920, 1080, {2, 4}, {2, 4}},
      {1920, 1080, 2, 2, {1920, 1080}, {2, 2}},
      {1921, 1081, 1281, 721, {1920, 1080}, {1280, 720}},
  };
  for (const auto& c : cases) {
    FrameSize crop = cropSize(c.w, c.h);
    EXPECT_EQ(crop, c.crop) << c.w << "x" << c.h;
    EXPECT_EQ(fitSize(crop, c.largura, c.altura), c.out) << c.w << "x" << c.h;
  }
}

// A BGRA picture of four coloured quadrants.
test::Rgb QUADRANTS[4] = {{200, 30, 60}, {20, 180, 90}, {40, 60, 220}, {250, 250, 250}};

platform::OwnedImage quadrantPicture(int w, int h) {
  platform::OwnedImage img;
  img.width = w;
  img.height = h;
  img.stride = std::size_t(w) * 4 + 32; // rows with padding, as the desktop may hand them over
  img.pixels.assign(img.stride * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The lower half adds 2 and the right half adds 1, so the bottom left quadrant has index 2.
      Rgb c = QUADRANTS[(y >= h / 2) * 2 + (x >= w / 2)];
      std::uint8_t* p = img.pixels.data() + img.stride * y + x * 4;
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 255;
    }
  return img;
}

// Straight into the slot (widths of 16s, aligned) or through the working planes (any other width, or a slot
// that is not aligned): the same bytes, nothing written past the frame.
TEST(FrameConverter, ConvertsToBt709FullRangeWithoutRowPadding) {
  for (auto [w, h, ow, oh, shift] :
       {std::array<int, 5>{640, 480, 640, 480, 0}, {1280, 960, 640, 480, 0}, {642, 482, 320, 240, 0},
        {648, 486, 324, 242, 0}, {640, 480, 640, 480, 8}}) {
    platform::OwnedImage img = quadrantPicture(w, h);
    FrameConverter conv({std::uint32_t(w), std::uint32_t(h)}, {std::uint32_t(ow), std::uint32_t(oh)});
    ASSERT_TRUE(conv.ready());
    ASSERT_EQ(conv.frameBytes(), std::size_t(ow) * oh * 3 / 2);
    // Room for the frame, for up to 63 bytes of alignment, and for the shift. At least 17 bytes of
    // 0xAB remain after the frame as a guard.
    std::vector<std::uint8_t> storage(conv.frameBytes() + 64 + 16 + shift, 0xAB);
    // Bytes to the next 64-byte boundary, plus the wanted misalignment: an address 16 past a
    // boundary gives 48, and with a shift of 8 gives 56.
    const std::size_t lead = (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64) % 64 + shift;
    ASSERT_TRUE(conv.convertInto(img.view(), storage.data() + lead));
    std::vector<std::uint8_t> out(storage.begin() + lead, storage.end());
    // Nothing is written past the frame.
    for (std::size_t i = conv.frameBytes(); i < out.size(); ++i)
      ASSERT_EQ(out[i], 0xAB);
    for (int q = 0; q < 4; ++q) {
      // The middle of each quadrant, far from the edges where scaling mixes colours.
      int x = (q % 2) ? ow * 3 / 4 : ow / 4, y = (q / 2) ? oh * 3 / 4 : oh / 4;
      test::Yuv e = test::bt709Full(QUADRANTS[q]);
      // Chroma follows the whole luma plane, one row of ow bytes for two picture rows, with U and
      // V in turn. For quadrant 3 at 640 × 480, x = 480 and y = 360: 307200 + 180 × 640 + 480 =
      // 422880 is U, and the next byte is V.
      std::size_t chroma = std::size_t(ow) * oh + std::size_t(y / 2) * ow + (x & ~1);
      EXPECT_NEAR(out[std::size_t(y) * ow + x], e.y, 2) << "quadrant " << q << " at " << ow;
      EXPECT_NEAR(out[chroma], e.u, 2) << "quadrant " << q << " at " << ow;
      EXPECT_NEAR(out[chroma + 1], e.v, 2) << "quadrant " << q << " at " << ow;
    }
  }
}

} // namespace

using test::Decoded;
using test::decodeThumb;

namespace {

// The rows have no padding here, so one loop can step over all pixels four bytes at a time.
platform::OwnedImage solid(int w, int h, Rgb c) {
  platform::OwnedImage img;
  img.width = w;
  img.height = h;
  img.stride = std::size_t(w) * 4;
  img.pixels.resize(img.stride * h);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = c.b;
    img.pixels[i + 1] = c.g;
    img.pixels[i + 2] = c.r;
    img.pixels[i + 3] = 255;
  }
  return img;
}

// Compares each channel by itself; JPEG loses detail, so exact equality cannot be asked for.
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

TEST(Thumbnail, IsA240By135JpegWith420Chroma) {
  Decoded d = decodeThumb(thumbnailDataUrl(solid(2560, 1440, {255, 255, 255}).view()));
  ASSERT_EQ(d.width, 240);
  ASSERT_EQ(d.height, 135);
  EXPECT_EQ(d.subsampling, TJSAMP_420);
  // Same aspect as the canvas: no bars.
  for (int x : {0, 120, 239})
    for (int y : {0, 67, 134})
      EXPECT_TRUE(near(d.at(x, y), {255, 255, 255}, 8)) << x << "," << y;
}

TEST(Thumbnail, PortraitPictureIsCentredWithBlackBars) {
  // 1080 × 1920 scales by 135/1920 to 75 × 135, placed at x = 82.
  Decoded d = decodeThumb(thumbnailDataUrl(solid(1080, 1920, {255, 255, 255}).view()));
  ASSERT_EQ(d.width, 240);
  // The picture covers x = 82 to 156. The columns 78 and 86, and 153 and 161, lie just outside and
  // inside its edges, where JPEG blurs the step, hence the wider tolerance.
  for (int y : {10, 67, 120}) {
    EXPECT_TRUE(near(d.at(40, y), {0, 0, 0}, 8));
    EXPECT_TRUE(near(d.at(78, y), {0, 0, 0}, 12));
    EXPECT_TRUE(near(d.at(86, y), {255, 255, 255}, 12));
    EXPECT_TRUE(near(d.at(119, y), {255, 255, 255}, 8));
    EXPECT_TRUE(near(d.at(153, y), {255, 255, 255}, 12));
    EXPECT_TRUE(near(d.at(161, y), {0, 0, 0}, 12));
    EXPECT_TRUE(near(d.at(200, y), {0, 0, 0}, 8));
  }
}

TEST(Thumbnail, SmallPicturesAreEnlargedAndDegenerateOnesStayBlack) {
  // 24 × 27 grows by 135/27 = 5 to 120 × 135, so the centre of the canvas lies inside it.
  Decoded small = decodeThumb(thumbnailDataUrl(solid(24, 27, {0, 0, 255}).view()));
  ASSERT_EQ(small.width, 240);
  EXPECT_TRUE(near(small.at(120, 67), {0, 0, 255}, 16));
  // 10000 × 1: scaled to 240 × 0, nothing to draw.
  Decoded line = decodeThumb(thumbnailDataUrl(solid(10000, 1, {255, 255, 255}).view()));
  ASSERT_EQ(line.width, 240);
  EXPECT_TRUE(near(line.at(120, 67), {0, 0, 0}, 8));
}

} // namespace
} // namespace vp

// A start whose setup outlasts the five seconds: a desktop that hangs is outside the system, so this one
// test stands in for it.
#include "stand_ins.h"

#include <thread>

namespace vp {
namespace {

// Its setup takes 5.6 s, longer than the start waits, and then succeeds. From then on it would
// hand over a picture at every grab, so a late thread that went on capturing would have something
// to write.
class SlowSource : public platform::CaptureSource {
public:
  std::optional<std::string> setUp() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5600));
    return std::nullopt;
  }
  platform::GrabResult grab(bool, platform::ImageView& picture) override {
    picture = image_.view();
    return {platform::GrabStatus::Frame, {}};
  }
  bool alive() override { return true; }

private:
  // 4 × 4 pixels of four bytes, 16 bytes to a row. It is a member because grab hands out only a
  // view of it, which must stay valid after the call.
  platform::OwnedImage image_{std::vector<std::uint8_t>(4 * 4 * 4, 200), 4, 4, 16};
};

// Offers one monitor with handle 7, the one the test asks for as "screen:7". Opening it is
// immediate, so the whole delay lies in the source's setUp.
class SlowConnection : public platform::CaptureConnection {
public:
  std::vector<platform::MonitorInfo> monitors() override { return {{7, true, {0, 0, 4, 4}}}; }
  std::vector<platform::WindowInfo> windows() override { return {}; }
  std::optional<platform::OwnedImage> monitorPicture(std::int64_t) override { return std::nullopt; }
  std::optional<platform::OwnedImage> windowPicture(std::int64_t) override { return std::nullopt; }
  std::variant<std::unique_ptr<platform::CaptureSource>, std::string> openMonitor(std::int64_t) override {
    return std::unique_ptr<platform::CaptureSource>(std::make_unique<SlowSource>());
  }
  std::variant<std::unique_ptr<platform::CaptureSource>, std::string> openWindow(std::int64_t) override {
    return std::string("essa janela não existe");
  }
};

class SlowPlatform : public platform::CapturePlatform {
public:
  std::variant<std::unique_ptr<platform::CaptureConnection>, std::string> connect() override {
    return std::unique_ptr<platform::CaptureConnection>(std::make_unique<SlowConnection>());
  }
};

TEST(TelaStart, GivesUpAfterFiveSecondsAndTheLateThreadNeverTouchesTheBuffer) {
  test::RecordingEvents events;
  test::MirrorBuffers buffers;
  Tela tela(events, buffers, std::make_shared<SlowPlatform>());
  auto t0 = std::chrono::steady_clock::now();
  auto r = tela.iniciar("screen:7", 64, 64, 30, false);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "a captura não respondeu");
  // A lower bound only, with 100 ms of slack: it shows that the answer came from the time limit
  // and not from an early refusal.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  // The buffer was already made when the start was given up, so it must have been closed again.
  auto buffer = buffers.last();
  ASSERT_TRUE(buffer);
  EXPECT_TRUE(buffer->closed());
  // The thread finishes its setup after the answer, then ends without a frame and without an event.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // By now about 6.2 s have passed since the start, so the 5.6 s setup is over and a wrong write
  // would have had time to show.
  const std::uint8_t* memory = buffer->data();
  // The first 64 bytes must still be zero and the rest still 0xEE. A frame copied in, or a changed
  // header word, would break one of the two patterns.
  for (std::size_t i = 0; i < 64; ++i)
    ASSERT_EQ(memory[i], 0) << i;
  for (std::size_t i = 64; i < buffer->size(); ++i)
    ASSERT_EQ(memory[i], 0xEE) << i;
  EXPECT_TRUE(events.all().empty());
}

} // namespace
} // namespace vp
