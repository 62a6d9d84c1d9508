#pragma once
// The screen frames of a capture: their size, the conversion of a BGRA picture to NV12, the writer that puts
// them into the shared buffer tagged `tela`, and the thumbnails of the source list.
#include "platform/capture.h"
#include "services.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct SwsContext;

namespace vp {

// The screen frame buffer: a header of little-endian 32-bit words, then two NV12 slots of the capacity each.
// The page reads the same offsets under the same names (page/js/sources.js).
inline constexpr std::size_t HEADER_BYTES = 64;
inline constexpr std::size_t OFFSET_SEQUENCE = 0; // frame number, written last; 0 before the first frame
inline constexpr std::size_t OFFSET_SLOT = 4;     // the slot that holds that frame, 0 or 1
inline constexpr std::size_t OFFSET_WIDTH = 8;
inline constexpr std::size_t OFFSET_HEIGHT = 12;
inline constexpr std::size_t OFFSET_CAPACITY = 16; // bytes per slot

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The part of a w × h picture that is used: even sides, at least 2.
FrameSize cropSize(std::int64_t width, std::int64_t height);
// The frame size for a crop inside maxWidth × maxHeight: same aspect, never enlarged, even sides, at least 2.
FrameSize fitSize(FrameSize crop, std::uint32_t maxWidth, std::uint32_t maxHeight);

// Scales the top-left crop of a BGRA picture to the output size and converts it to NV12 (BT.709, full
// range) with rows of exactly the output width. Rebuilt when the crop size changes.
class FrameConverter {
public:
  FrameConverter(FrameSize crop, FrameSize out);
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;
  ~FrameConverter();

  bool ready() const { return context_ != nullptr; }
  FrameSize crop() const { return crop_; }
  FrameSize out() const { return out_; }
  std::size_t frameBytes() const { return std::size_t(out_.width) * out_.height * 3 / 2; }
  // Scales and converts the top-left crop of the picture (at least the crop size) into dst as frameBytes()
  // bytes with no row padding. Straight into dst when its rows suit the library's fast paths (the usual
  // case: output widths are multiples of 16), else through aligned working planes and one copy.
  bool convertInto(const platform::ImageView& picture, std::uint8_t* dst);

private:
  bool scale(const platform::ImageView& picture, std::uint8_t* dst, std::size_t pitch);
  std::uint8_t* aligned();

  FrameSize crop_;
  FrameSize out_;
  std::size_t pitch_ = 0;
  std::vector<std::uint8_t> planes_;
  SwsContext* context_ = nullptr;
};

// Writes frames into the buffer: each into the slot the header does not name, then the header with the
// sequence number last, so that a reader that reads the sequence number first never sees a half frame.
class FrameWriter {
public:
  FrameWriter(SharedBuffer& buffer, std::uint64_t capacity, std::uint32_t maxWidth, std::uint32_t maxHeight);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // From the next frame on, frames fit this size instead of the maximum (never larger than it); 0 × 0 (or a
  // side below 2) goes back to the maximum.
  void limit(FrameSize size);

  // Converts the picture and publishes it as the next frame, unless it is the picture delivered last at the
  // same size; the text to end the capture with on failure.
  std::optional<std::string> deliver(const platform::ImageView& grabbed);

private:
  SharedBuffer& buffer_;
  std::uint64_t capacity_;
  std::uint32_t maxWidth_;
  std::uint32_t maxHeight_;
  FrameSize limit_;
  std::uint32_t slot_ = 0;
  std::uint32_t sequence_ = 0;
  std::unique_ptr<FrameConverter> converter_;
  platform::OwnedImage padded_;
  // The picture delivered last, as grabbed.
  platform::OwnedImage last_;
};

// The thumbnail of a picture: 240 × 135, centred on black, JPEG quality 70 with 4:2:0 chroma, as a data URL;
// empty when it cannot be made.
std::string thumbnailDataUrl(const platform::ImageView& picture);

} // namespace vp
