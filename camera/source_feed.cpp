/*
 * Fills video samples from a sender's channel and stamps them on a running clock. FilterChannel
 * fixes the size and rate once; StreamFeed::fill then attaches, waits for a frame, copies it, and
 * drops the channel when its sender dies. Two locks are involved: the channel's guards
 * frameBuffer_, the feed's guards the clock that fill, notify and the getters share.
 * onThreadCreate has to run before the first fill so that the duration follows the frame rate.
 */
#include "source_feed.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velko {

std::uint32_t VideoFormat::imageSize() const {
  return static_cast<std::uint32_t>(height) * static_cast<std::uint32_t>(bitmapStride(width));
}

std::uint32_t VideoFormat::bitRate() const {
  // Computed in float so that large formats can't overflow an integer; 640 × 480 at 30 gives
  // 221184000, and the cap of 2^31 still fits the 32-bit result.
  const float bits = static_cast<float>(width) * static_cast<float>(height) * 24.0f * effectiveRate();
  return static_cast<std::uint32_t>(std::min(bits, 2147483648.0f));
}

std::int64_t VideoFormat::averageTimePerFrame() const {
  const float perFrame = 10000000.0f / effectiveRate();
  return std::llround(std::min(perFrame, 2147483648.0f));
}

int frameDurationFor(float frameRate) {
  // 30 gives 33 ms, 0 counts as 60 and gives 17, and 5000 is cut to 1000 and gives 1.
  const float f = frameRate <= 0 ? 60.0f : frameRate;
  return static_cast<int>(std::lround(1000.0f / std::min(1000.0f, std::max(1.0f, f))));
}

FilterChannel::FilterChannel() : frameBuffer_(FrameBuffer::open()) {
  valid_ = frameBuffer_.isValid();
  if (valid_) {
    width_ = static_cast<int>(frameBuffer_.imageWidth());
    height_ = static_cast<int>(frameBuffer_.imageHeight());
    frameRate_ = frameBuffer_.frameRate();
  }
}

StreamFeed::StreamFeed(FilterChannel& channel)
    : channel_(channel), valid_(channel.valid_), width_(channel.width_), height_(channel.height_) {}

void StreamFeed::onThreadCreate() {
  std::lock_guard guard(lock_);
  streamTime_ = 0;
  frameDurationMs_ = frameDurationFor(channel_.frameRate_);
}

void StreamFeed::fill(std::uint8_t* data, std::size_t size, std::int64_t& start, std::int64_t& stop) {
  std::memset(data, 0, size);
  FrameBuffer attached;
  if (valid_) {
    std::lock_guard guard(channel_.lock_);
    if (!channel_.frameBuffer_.isValid()) {
      // The sender went away earlier: follow a new one, but only one of our size. A sender that died
      // without deleting its camera leaves its channel behind while another application holds it open;
      // taking that back would show its last picture bright again, so a channel is taken only once its
      // sender's beat has moved.
      FrameBuffer candidate = FrameBuffer::open();
      if (candidate.isValid() && candidate.isSenderActive() &&
          candidate.imageWidth() == static_cast<std::uint32_t>(width_) &&
          candidate.imageHeight() == static_cast<std::uint32_t>(height_)) {
        const std::uint8_t beat = candidate.senderBeat();
        // After a loss at beat 7, a candidate still at 7 is passed over; once it reads 8 it is
        // adopted. With no standing beat it is adopted at once.
        if (!standingBeat_ || *standingBeat_ != beat) {
          channel_.frameBuffer_ = std::move(candidate);
          standingBeat_.reset();
        }
      } else {
        standingBeat_.reset();
      }
    }
    // Working on a copy lets the wait below run without channel_.lock_.
    attached = channel_.frameBuffer_;
  }
  if (attached.isValid()) {
    const bool senderAlive = attached.waitForFrame(lastFrameCount_, 0.5);
    attached.readFrameBottomUp(data, size, lastFrameCount_);
    if (!senderAlive) {
      standingBeat_ = attached.senderBeat();
      {
        std::lock_guard guard(channel_.lock_);
        channel_.frameBuffer_.close();
      }
      attached.close();
      // Hold the last picture at a quarter of its brightness, so that viewers see the camera stopped.
      for (std::size_t i = 0; i < size; ++i) {
        data[i] >>= 2;
      }
      if (savedFrame_.empty()) {
        try {
          savedFrame_.resize(static_cast<std::size_t>(height_) * bitmapStride(width_));
        } catch (...) {
          // Without memory savedFrame_ stays empty, and samples without a sender are black.
          savedFrame_.clear();
        }
      }
      if (!savedFrame_.empty()) {
        std::memcpy(savedFrame_.data(), data, std::min(size, savedFrame_.size()));
      }
    }
  } else {
    lastFrameCount_ = 0;
    os::preciseSleep(0.1);
    if (!savedFrame_.empty()) {
      std::memcpy(data, savedFrame_.data(), std::min(size, savedFrame_.size()));
    }
  }
  std::lock_guard guard(lock_);
  start = streamTime_;
  // 33 ms adds 330000 units, and the next sample starts where this one stops.
  streamTime_ += static_cast<std::int64_t>(frameDurationMs_) * 10000;
  stop = streamTime_;
}

void StreamFeed::notify(long proportion, std::int64_t lateness) {
  std::lock_guard guard(lock_);
  // Proportion 500 doubles the duration: 33 × 1000 / 500 = 66. It builds on the current value, so
  // a second such message gives 132.
  const std::int64_t duration =
      static_cast<std::int64_t>(frameDurationMs_) * 1000 / std::max<std::int64_t>(1, proportion);
  frameDurationMs_ = static_cast<int>(std::clamp<std::int64_t>(duration, 1, 1000));
  if (lateness > 0) {
    streamTime_ += lateness;
  }
}

std::int64_t StreamFeed::streamTime() const {
  std::lock_guard guard(lock_);
  return streamTime_;
}

int StreamFeed::frameDuration() const {
  std::lock_guard guard(lock_);
  return frameDurationMs_;
}

} // namespace velko
