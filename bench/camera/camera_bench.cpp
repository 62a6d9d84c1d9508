// Figures of the frame channel: pacing jitter of vxSendFrame, delay from a write to a waiting
// receiver's wake-up, and the cost of one 1280×720 write and bottom-up read against a plain memcpy.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include "frame_buffer.h"
#include "velko_camera.h"

namespace {

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;
// 1280 × 720 pixels of three bytes each, 2,764,800 bytes, the size that writeFrame copies for this
// width and height.
constexpr std::size_t IMAGE = std::size_t{WIDTH} * HEIGHT * 3;

// Seconds on the steady clock: only differences mean anything, and setting the system time cannot
// bend them. Both threads of the wake-up benchmark read this one clock, so their stamps can be
// subtracted.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Nearest-rank percentile on a copy, so the caller's list keeps its order. With 599 values and p =
// 0.99 the index is lround(0.99 × 598) = 592, and p = 1.0 gives the largest value. The list must
// not be empty, since size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[index];
}

// Frames sent as fast as possible at 30 fps: how far each interval strays from 1/30 s.
void BM_PacingJitter30fps(benchmark::State& state) {
  const std::vector<std::uint8_t> frame(IMAGE, 0x40);
  std::vector<double> jitterMs;
  for (auto _ : state) {
    void* camera = vxCreateCamera(WIDTH, HEIGHT, 30);
    if (camera == nullptr) {
      state.SkipWithError("vxCreateCamera failed");
      return;
    }
    std::vector<double> sent;
    // 600 frames give 599 intervals, about 20 s of sending. The first call only starts the pacing
    // clock and does not sleep.
    for (int i = 0; i < 600; ++i) {
      vxSendFrame(camera, frame.data());
      // Stamped after the call returns, so an interval holds the pacing sleep as well as the copy
      // of the image.
      sent.push_back(now());
    }
    // The process can hold one sender at a time, so this one has to go before another can be
    // created.
    vxDeleteCamera(camera);
    for (std::size_t i = 1; i < sent.size(); ++i) {
      // Early and late count alike: an interval of 34.0 ms against 33.33 ms is recorded as 0.67
      // ms.
      jitterMs.push_back(std::abs(sent[i] - sent[i - 1] - 1.0 / 30) * 1000);
    }
  }
  state.counters["p50_ms"] = percentile(jitterMs, 0.5);
  state.counters["p99_ms"] = percentile(jitterMs, 0.99);
  state.counters["max_ms"] = percentile(jitterMs, 1.0);
}
BENCHMARK(BM_PacingJitter30fps)->Iterations(1)->Unit(benchmark::kSecond);

// A receiver blocked in waitForFrame; the sender writes at irregular moments.
void BM_WakeUpDelay(benchmark::State& state) {
  const std::vector<std::uint8_t> frame(IMAGE, 0x40);
  std::vector<double> delayMs;
  for (auto _ : state) {
    velko::FrameBuffer sender = velko::FrameBuffer::create(WIDTH, HEIGHT, 0);
    // Opening comes after creating, because open checks the header that create has filled in.
    velko::FrameBuffer receiver = velko::FrameBuffer::open();
    if (!sender.isValid() || !receiver.isValid()) {
      state.SkipWithError("channel not created");
      return;
    }
    // The two atomics carry the hand-off between the threads. wokenAt needs none, as only the
    // waiter touches it until join.
    std::atomic<double> writtenAt{0};
    std::atomic<int> woken{0};
    std::vector<double> wokenAt;
    constexpr int ROUNDS = 300;
    std::thread waiter([&] {
      std::uint64_t last = 0;
      for (int i = 0; i < ROUNDS; ++i) {
        // A timeout of 0 sets no limit, so with a live sender the call returns only once the count
        // has passed `last`.
        receiver.waitForFrame(last, 0);
        wokenAt.push_back(now() - writtenAt.load());
        last = receiver.frameCount();
        // Stored after the sample and the new count are taken, because this releases the sender to
        // write again.
        woken.store(i + 1);
      }
    });
    for (int i = 0; i < ROUNDS; ++i) {
      // Pauses spread from 3000 to 7999 µs, for example 5919 µs for i = 1 and 3838 µs for i = 2,
      // so that writes do not fall in step with the receiver's 1 ms polling.
      std::this_thread::sleep_for(std::chrono::microseconds(3000 + (i * 7919) % 5000));
      // Stamped before the write, so the delay includes copying the image.
      writtenAt.store(now());
      sender.writeFrame(frame.data());
      // Holds back the next write until this round's sample is taken; otherwise writtenAt would be
      // overwritten too early.
      while (woken.load() <= i) {
        std::this_thread::yield();
      }
    }
    waiter.join();
    for (double d : wokenAt) {
      delayMs.push_back(d * 1000);
    }
    receiver.close();
    sender.markInactive();
    sender.close();
  }
  state.counters["median_ms"] = percentile(delayMs, 0.5);
  state.counters["p99_ms"] = percentile(delayMs, 0.99);
}
BENCHMARK(BM_WakeUpDelay)->Iterations(1)->Unit(benchmark::kMillisecond);

// Both ends of one channel in a single process. Members are built in the order declared, so the
// sender exists before the receiver opens. On the way out the sender is marked inactive before
// close, which gives up the section that the mark is written to.
struct Channel {
  velko::FrameBuffer sender = velko::FrameBuffer::create(WIDTH, HEIGHT, 0);
  velko::FrameBuffer receiver = velko::FrameBuffer::open();
  ~Channel() {
    receiver.close();
    sender.markInactive();
    sender.close();
  }
};

void BM_WriteFrame1280x720(benchmark::State& state) {
  Channel channel;
  const std::vector<std::uint8_t> frame(IMAGE, 0x40);
  for (auto _ : state) {
    channel.sender.writeFrame(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE));
}
BENCHMARK(BM_WriteFrame1280x720)->Unit(benchmark::kMicrosecond);

void BM_ReadFrameBottomUp1280x720(benchmark::State& state) {
  Channel channel;
  const std::vector<std::uint8_t> frame(IMAGE, 0x40);
  // One write is enough: reading does not consume a frame, so each iteration copies the same
  // image.
  channel.sender.writeFrame(frame.data());
  std::vector<std::uint8_t> out(IMAGE);
  std::uint64_t count = 0;
  for (auto _ : state) {
    channel.receiver.readFrameBottomUp(out.data(), out.size(), count);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE));
}
BENCHMARK(BM_ReadFrameBottomUp1280x720)->Unit(benchmark::kMicrosecond);

// The baseline: the same number of bytes without mutex, header or row reversal.
void BM_Memcpy1280x720(benchmark::State& state) {
  const std::vector<std::uint8_t> in(IMAGE, 0x40);
  std::vector<std::uint8_t> out(IMAGE);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), IMAGE);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE));
}
BENCHMARK(BM_Memcpy1280x720)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
  // Private names, so that the benchmark never meets a running camera.
  const std::string prefix = "velko-bench-" + std::to_string(::getpid()) + "-";
  ::setenv("VELKO_CAMERA_NAMESPACE", prefix.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // Removes what the run left under its own prefix. With the error code, a missing directory gives
  // an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    if (name.rfind(prefix, 0) == 0) {
      ::shm_unlink(("/" + name).c_str());
    }
  }
  return 0;
}
