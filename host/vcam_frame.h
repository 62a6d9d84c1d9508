#pragma once
// The virtual camera's frames as the page hands them over where its buffer is mirrored rather than real
// shared memory: 12-bit I420 instead of the camera's 24-bit BGR, so that 1280 × 720 at 30 frames per second
// fits the page-to-host direction of the channel with room to spare. The host converts each committed frame
// to the camera's format before handing it on.
#include <cstddef>
#include <cstdint>

struct SwsContext;

namespace vp {

// The `format` the camera start reports when the page must write I420: a w × h frame is w × h bytes of luma
// (rows of exactly w bytes), then (w/2) × (h/2) bytes of U, then as many of V (rows of exactly w/2 bytes);
// BT.709, studio range (luma 16–235, chroma 16–240), each chroma sample for its 2 × 2 block.
inline constexpr const char* VCAM_I420_FORMAT = "i420";
// The format where the page writes the camera's own layout (real shared memory).
inline constexpr const char* VCAM_BGR_FORMAT = "bgr";

// Bytes of a w × h I420 frame; 0 when a side is zero or odd, or too large for the converter.
std::size_t i420FrameBytes(std::uint32_t width, std::uint32_t height);
// Bytes of a w × h 24-bit BGR frame (the camera's frame channel layout).
inline std::size_t bgrFrameBytes(std::uint32_t width, std::uint32_t height) {
  return std::size_t(width) * height * 3;
}

// Converts w × h I420 frames to 24-bit BGR, rows top to bottom with no padding (blue, green, red per pixel).
// Made once per camera size; one thread at a time.
class I420ToBgr {
public:
  I420ToBgr(std::uint32_t width, std::uint32_t height);
  I420ToBgr(const I420ToBgr&) = delete;
  I420ToBgr& operator=(const I420ToBgr&) = delete;
  ~I420ToBgr();

  // False when the size is not one of I420 frames (see i420FrameBytes) or the library refused it.
  bool ready() const { return context_ != nullptr; }
  // False, with `bgr` untouched, when not ready or a buffer is shorter than its frame; larger buffers are
  // fine (only the frame's bytes are read and written).
  bool convert(const std::uint8_t* i420, std::size_t i420Size, std::uint8_t* bgr, std::size_t bgrSize) const;

private:
  std::uint32_t width_;
  std::uint32_t height_;
  SwsContext* context_ = nullptr;
};

} // namespace vp
