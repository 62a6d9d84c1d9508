// The receiving side of the camera source filter, free of DirectShow so that it runs and is tested
// on every platform: the one video format, and the per-sample loop that copies the newest frame,
// keeps a dimmed still picture when the sender goes away, and stamps the samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "frame_buffer.h"

namespace velko {

// The filter's only format: RGB24, bottom-up, with the sender's size and rate (a rate of 0 or less
// counts as 60).
struct VideoFormat {
  int width = 0;
  int height = 0;
  float frameRate = 0;

  float effectiveRate() const { return frameRate <= 0 ? 60.0f : frameRate; }
  std::uint32_t imageSize() const;
  std::uint32_t bitRate() const;
  // In 100 ns units.
  std::int64_t averageTimePerFrame() const;
};

// Milliseconds between time stamps for a frame rate (0 or less counts as 60, kept within 1..1000).
int frameDurationFor(float frameRate);

// The filter's end of the channel, opened when the filter is made. Its format never changes: a filter
// plays only senders of the size that existed when it was created.
class FilterChannel {
public:
  FilterChannel();
  bool isValid() const { return valid_; }
  VideoFormat format() const { return {width_, height_, frameRate_}; }

private:
  friend class StreamFeed;
  std::mutex lock_;
  FrameBuffer frameBuffer_;
  bool valid_ = false;
  int width_ = 0;
  int height_ = 0;
  float frameRate_ = 0;
};

// The output pin's streaming state.
class StreamFeed {
public:
  explicit StreamFeed(FilterChannel& channel);

  // Streaming starts: the clock restarts at 0 and the duration follows the frame rate.
  void onThreadCreate();
  // Fills one sample of `size` bytes and gives its time stamps (100 ns units). Waits for a new
  // frame (at most half a second) while a sender lives, else about 100 ms.
  void fill(std::uint8_t* data, std::size_t size, std::int64_t& start, std::int64_t& stop);
  // A quality message from downstream: proportion in thousandths of the current rate.
  void notify(long proportion, std::int64_t lateness);

  std::int64_t streamTime() const;
  int frameDuration() const;

private:
  FilterChannel& channel_;
  bool valid_;
  int width_;
  int height_;
  std::uint64_t lastFrameCount_ = 0;
  // The sender's beat when this filter last saw a channel of its size without adopting it (or saw its
  // sender vanish): a channel whose beat has not moved since has no live sender.
  std::optional<std::uint8_t> standingBeat_;
  std::vector<std::uint8_t> savedFrame_;
  mutable std::mutex lock_;
  std::int64_t streamTime_ = 0;
  int frameDurationMs_ = 10;
};

} // namespace velko
