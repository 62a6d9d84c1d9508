// Host time per delivered 1920 × 1080 frame, from the grab to the header written, split into its three
// steps; and the capture's conversion next to the library's raw conversion of the same frame.
#include "desktop.h"
#include "tela_frame.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// A virtual display with one window of the given size and a capture source set up for it. The
// display is declared first because the desktop connects to it, and members are destroyed in
// reverse, so the source goes first and the display last.
struct Scene {
  // Large enough for the bigger of the two window sizes measured below.
  vp::test::Xvfb xvfb{2560, 1440};
  vp::test::Desktop desktop{xvfb.display()};
  std::unique_ptr<vp::platform::CaptureSource> source;

  explicit Scene(int w, int h) {
    desktop.make({.title = "Bancada",
                  .w = w,
                  .h = h,
                  .quadrants = std::array<vp::test::Rgb, 4>{
                      vp::test::Rgb{200, 30, 60}, {20, 180, 90}, {40, 60, 220}, {250, 250, 250}}});
    auto platform = vp::platform::makeCapturePlatform(xvfb.display());
    auto connection = std::move(std::get<std::unique_ptr<vp::platform::CaptureConnection>>(platform->connect()));
    // The window made above is expected at the front of the list, which must not be empty here.
    auto windows = connection->windows();
    source = std::move(
        std::get<std::unique_ptr<vp::platform::CaptureSource>>(connection->openWindow(windows.front().handle)));
    source->setUp();
  }
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One delivered frame: grab the window, convert and scale it, copy it into a slot and write the header.
void BM_DeliveredFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Scene scene(w, h);
  const std::uint64_t capacity = 1920ull * 1080 * 3 / 2;
  // Laid out as a 64-byte header and two slots of 3,110,400 bytes each, the NV12 size of a 1920 ×
  // 1080 picture. Slot 1 begins at byte 3,110,464.
  std::vector<std::uint8_t> buffer(64 + 2 * capacity);
  std::unique_ptr<vp::FrameConverter> converter;
  double grab = 0, convert = 0, copy = 0;
  std::uint32_t slot = 0, seq = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    vp::platform::ImageView picture;
    if (scene.source->grab(false, picture).status != vp::platform::GrabStatus::Frame) {
      state.SkipWithError("no frame");
      return;
    }
    auto t1 = Clock::now();
    vp::FrameSize crop = vp::cropSize(picture.width, picture.height);
    // The converter is kept as long as the crop size stays the same. It is built between t0's
    // successor t1 and t2, so the cost of building it counts as conversion time, in the first
    // iteration and after a change of size.
    if (!converter || converter->crop() != crop)
      converter = std::make_unique<vp::FrameConverter>(crop, vp::fitSize(crop, 1920, 1080));
    // The result goes straight into the slot with no buffer in between, so copy_ms below covers
    // only the writing of the header.
    converter->convertInto(picture, buffer.data() + 64 + slot * capacity);
    auto t2 = Clock::now();
    // Four 32-bit words at bytes 4 to 19: slot, width, height and slot capacity.
    std::uint32_t words[4] = {slot, converter->out().width, converter->out().height, std::uint32_t(capacity)};
    std::memcpy(buffer.data() + 4, words, sizeof words);
    ++seq;
    // The sequence number at bytes 0 to 3 is written last, after the pixels and the other header
    // words it announces.
    std::memcpy(buffer.data(), &seq, 4);
    benchmark::DoNotOptimize(buffer.data());
    slot ^= 1;
    auto t3 = Clock::now();
    grab += ms(t1 - t0);
    convert += ms(t2 - t1);
    copy += ms(t3 - t2);
  }
  // The sums run over all iterations; kAvgIterations divides them, so each counter is milliseconds
  // per frame.
  state.counters["grab_ms"] = benchmark::Counter(grab, benchmark::Counter::kAvgIterations);
  state.counters["convert_scale_ms"] = benchmark::Counter(convert, benchmark::Counter::kAvgIterations);
  state.counters["copy_ms"] = benchmark::Counter(copy, benchmark::Counter::kAvgIterations);
  state.counters["total_ms"] = benchmark::Counter(grab + convert + copy, benchmark::Counter::kAvgIterations);
}
// One window at the 1920 × 1080 bound given to fitSize and one above it, which has to be scaled
// down.
BENCHMARK(BM_DeliveredFrame)
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// An image of four bytes per pixel without row padding, filled by a fixed formula, so that every
// run converts the same varied content: byte 0 is 0 and byte 1 is 187.
vp::platform::OwnedImage picture(int w, int h) {
  vp::platform::OwnedImage img;
  img.width = w;
  img.height = h;
  img.stride = std::size_t(w) * 4;
  img.pixels.resize(img.stride * h);
  for (std::size_t i = 0; i < img.pixels.size(); ++i)
    img.pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  return img;
}

// The capture's converter on one 1920 × 1080 BGRA frame.
void BM_CaptureConversion(benchmark::State& state) {
  vp::platform::OwnedImage img = picture(1920, 1080);
  // Source and target sizes are equal, so the figure is for conversion without a change of size.
  vp::FrameConverter converter({1920, 1080}, {1920, 1080});
  std::vector<std::uint8_t> out(converter.frameBytes() + 64);
  // Moves the start to a multiple of 64. An address with remainder 16 advances by 48; with
  // remainder 0 the outer modulo turns 64 into 0. The 64 extra bytes leave room for the largest
  // step, 63.
  auto* slot = out.data() + (64 - reinterpret_cast<std::uintptr_t>(out.data()) % 64) % 64;
  for (auto _ : state)
    benchmark::DoNotOptimize(converter.convertInto(img.view(), slot));
}
BENCHMARK(BM_CaptureConversion)->Unit(benchmark::kMillisecond)->UseRealTime();

// The library's raw conversion of the same frame: one swscale context, defaults, no colour settings.
void BM_LibraryRawConversion(benchmark::State& state) {
  vp::platform::OwnedImage img = picture(1920, 1080);
  // BGR0 means that the fourth byte of a pixel is ignored, so no alpha enters the conversion.
  SwsContext* ctx = sws_getContext(1920, 1080, AV_PIX_FMT_BGR0, 1920, 1080, AV_PIX_FMT_NV12, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> out(1920 * 1080 * 3 / 2 + 64);
  const std::uint8_t* src[4] = {img.pixels.data(), nullptr, nullptr, nullptr};
  const int srcStride[4] = {1920 * 4, 0, 0, 0};
  // NV12 has two planes: luma, then interleaved chroma from byte 1920 × 1080 = 2,073,600. Both
  // have rows of 1920 bytes, because a chroma row holds 960 pairs.
  std::uint8_t* dst[4] = {out.data(), out.data() + 1920 * 1080, nullptr, nullptr};
  const int dstStride[4] = {1920, 1920, 0, 0};
  // The image is passed as one slice, from row 0 over all 1080 rows.
  for (auto _ : state)
    benchmark::DoNotOptimize(sws_scale(ctx, src, srcStride, 0, 1080, dst, dstStride));
  sws_freeContext(ctx);
}
BENCHMARK(BM_LibraryRawConversion)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
