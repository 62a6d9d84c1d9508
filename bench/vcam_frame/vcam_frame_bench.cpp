// The host's conversion of one camera frame from the page's I420 to the camera's 24-bit BGR, per frame size.
#include "vcam_frame.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void i420ToBgrFrame(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  std::vector<std::uint8_t> i420(vp::i420FrameBytes(w, h));
  for (std::size_t i = 0; i < i420.size(); ++i)
    i420[i] = static_cast<std::uint8_t>(16 + i % 200);
  std::vector<std::uint8_t> bgr(vp::bgrFrameBytes(w, h));
  vp::I420ToBgr converter(w, h);
  for (auto _ : state) {
    bool ok = converter.convert(i420.data(), i420.size(), bgr.data(), bgr.size());
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bgr.size()));
}
BENCHMARK(i420ToBgrFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
