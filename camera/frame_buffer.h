// One end of the frame channel: a named mutex and a named section holding a 24-byte header and one
// 24-bit BGR top-down image. The sender creates the channel; any number of receivers open it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "os.h"
#include "stopwatch.h"
#include "watchdog.h"

namespace velko {

inline constexpr const char* MUTEX_NAME = "Velko Camera/NamedMutex";
inline constexpr const char* SECTION_NAME = "Velko Camera/SharedMemory";

// Header layout, little-endian, no padding.
inline constexpr std::size_t HEADER_SIZE = 24;
inline constexpr std::size_t OFFSET_IMAGE_OFFSET = 0;   // u32
inline constexpr std::size_t OFFSET_WIDTH = 4;          // u16
inline constexpr std::size_t OFFSET_HEIGHT = 6;         // u16
inline constexpr std::size_t OFFSET_FRAME_RATE = 8;     // f32
inline constexpr std::size_t OFFSET_SENDER_ACTIVE = 12; // u8
inline constexpr std::size_t OFFSET_RECEIVER_STATE = 13;
inline constexpr std::size_t OFFSET_SENDER_BEAT = 14;
inline constexpr std::size_t OFFSET_RECEIVER_BEAT = 15;
inline constexpr std::size_t OFFSET_FRAME_COUNT = 16; // u64

inline constexpr double BEAT_INTERVAL = 0.02;
inline constexpr double BEAT_TIMEOUT = 0.5;

// Width and height 1..16384 and multiples of 4, frame rate not negative (and a number).
bool isValidDimension(long long width, long long height, float frameRate);

// Row stride of a bottom-up 24-bit bitmap: width × 3 rounded up to a multiple of 4.
inline std::size_t bitmapStride(std::uint32_t width) {
  return (width * 3u + 3u) & ~std::size_t{3};
}

class FrameBuffer {
public:
  FrameBuffer() = default;
  // Copies share every handle; a moved-from endpoint holds nothing and is not valid.
  FrameBuffer(const FrameBuffer&) = default;
  FrameBuffer& operator=(const FrameBuffer&) = default;
  FrameBuffer(FrameBuffer&& other) noexcept;
  FrameBuffer& operator=(FrameBuffer&& other) noexcept;

  static FrameBuffer create(int width, int height, float frameRate);
  static FrameBuffer open();

  bool isValid() const { return size_ != 0; }
  // Bytes mapped: what the sender asked for, or the whole pages a receiver's view covers.
  std::size_t size() const { return size_; }

  std::uint32_t imageWidth() const;
  std::uint32_t imageHeight() const;
  float frameRate() const;
  std::uint64_t frameCount() const;
  bool isSenderActive() const;
  // The sender's heartbeat counter (0 when not valid): it moves every beat interval while the sender lives.
  std::uint8_t senderBeat() const;
  bool isReceiverAttached() const;
  void markInactive();

  void writeFrame(const std::uint8_t* image);
  // Copies the image into `destination` (at most `capacity` bytes) as a bottom-up bitmap and
  // reports the frame count of the copied image (0 when not valid).
  void readFrameBottomUp(std::uint8_t* destination, std::size_t capacity, std::uint64_t& frameCount);
  // True when a frame newer than `last` arrived or the time-out passed (time-out ≤ 0: no limit);
  // false when the sender is gone.
  bool waitForFrame(std::uint64_t last, double timeout);

  void close();

private:
  static FrameBuffer createChannel(int width, int height, float frameRate);
  static FrameBuffer openChannel();
  std::uint8_t* header() const { return section_ ? section_->data() : nullptr; }

  std::shared_ptr<os::NamedMutex> mutex_;
  std::shared_ptr<os::Section> section_;
  std::size_t size_ = 0;
  Watchdog senderSide_;
  Watchdog receiverSide_;
};

} // namespace velko
