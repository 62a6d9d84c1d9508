#include "tela_frame.h"

#include "text.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>

namespace vp {
namespace {

constexpr int THUMB_W = 240;
constexpr int THUMB_H = 135;

// Truncates toward zero into 0 … 2³² − 1; not-a-number becomes 0.
std::uint32_t saturate32(double v) {
  if (!(v > 0))
    return 0;
  if (v >= 4294967295.0)
    return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::uint32_t evenAtLeastTwo(std::uint64_t v) {
  return v < 3 ? 2u : static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu) & ~std::uint64_t{1});
}

void putWord(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
  at[2] = static_cast<std::uint8_t>(v >> 16);
  at[3] = static_cast<std::uint8_t>(v >> 24);
}

struct SwsDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

struct TurboDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};

struct TurboBuffer {
  unsigned char* data = nullptr;
  ~TurboBuffer() {
    if (data)
      tjFree(data);
  }
};

} // namespace

FrameSize cropSize(std::int64_t width, std::int64_t height) {
  auto side = [](std::int64_t v) { return evenAtLeastTwo(v < 0 ? 0 : static_cast<std::uint64_t>(v)); };
  return {side(width), side(height)};
}

FrameSize fitSize(FrameSize crop, std::uint32_t maxWidth, std::uint32_t maxHeight) {
  double g = std::min({double(maxWidth) / crop.width, double(maxHeight) / crop.height, 1.0});
  return {evenAtLeastTwo(saturate32(crop.width * g)), evenAtLeastTwo(saturate32(crop.height * g))};
}

FrameConverter::FrameConverter(FrameSize crop, FrameSize out) : crop_(crop), out_(out) {
  // Rows of the working planes, where they are needed, are 64-byte aligned so that the library can use its
  // fast paths; the copy into the shared buffer drops the padding.
  pitch_ = (std::size_t(out.width) + 63) & ~std::size_t{63};
  context_ = sws_getContext(static_cast<int>(crop.width), static_cast<int>(crop.height), AV_PIX_FMT_BGR0,
                            static_cast<int>(out.width), static_cast<int>(out.height), AV_PIX_FMT_NV12,
                            SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!context_)
    return;
  // Input: full-range RGB. Output: BT.709 matrix, full range. Without a graphics card the page draws these
  // frames with the browser's own NV12 conversion, which is exact to a level for full range but up to nine
  // levels off for studio range.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(context_, bt709, 1, bt709, 1, 0, 1 << 16, 1 << 16);
}

FrameConverter::~FrameConverter() {
  sws_freeContext(context_);
}

bool FrameConverter::convertInto(const platform::ImageView& picture, std::uint8_t* dst) {
  if (!context_ || !dst || picture.width < static_cast<int>(crop_.width) ||
      picture.height < static_cast<int>(crop_.height))
    return false;
  // The library takes its fast paths only for 16-byte aligned rows.
  const bool direct = out_.width % 16 == 0 && reinterpret_cast<std::uintptr_t>(dst) % 16 == 0;
  if (direct)
    return scale(picture, dst, out_.width);
  std::uint8_t* planes = aligned();
  if (!scale(picture, planes, pitch_))
    return false;
  const std::size_t rows = std::size_t(out_.height) * 3 / 2;
  for (std::size_t i = 0; i < rows; ++i)
    std::memcpy(dst + i * out_.width, planes + i * pitch_, out_.width);
  return true;
}

bool FrameConverter::scale(const platform::ImageView& picture, std::uint8_t* dst, std::size_t pitch) {
  const std::uint8_t* src[4] = {picture.data, nullptr, nullptr, nullptr};
  const int srcStride[4] = {static_cast<int>(picture.stride), 0, 0, 0};
  std::uint8_t* planes[4] = {dst, dst + pitch * out_.height, nullptr, nullptr};
  const int dstStride[4] = {static_cast<int>(pitch), static_cast<int>(pitch), 0, 0};
  return sws_scale(context_, src, srcStride, 0, static_cast<int>(crop_.height), planes, dstStride) ==
         static_cast<int>(out_.height);
}

std::uint8_t* FrameConverter::aligned() {
  if (planes_.empty())
    planes_.resize(pitch_ * out_.height * 3 / 2 + 64);
  auto at = reinterpret_cast<std::uintptr_t>(planes_.data());
  return planes_.data() + ((64 - at % 64) % 64);
}

std::string thumbnailDataUrl(const platform::ImageView& picture) {
  std::vector<std::uint8_t> canvas(std::size_t(THUMB_W) * THUMB_H * 4, 0);
  const int w = picture.width, h = picture.height;
  const double w1 = w < 2 ? 1 : w, h1 = h < 2 ? 1 : h;
  const double s = std::min(THUMB_H / h1, THUMB_W / w1);
  const auto dw = static_cast<int>(std::min<std::uint32_t>(saturate32(w * s), THUMB_W));
  const auto dh = static_cast<int>(std::min<std::uint32_t>(saturate32(h * s), THUMB_H));
  if (dw > 0 && dh > 0 && w > 0 && h > 0 && picture.data) {
    std::unique_ptr<SwsContext, SwsDeleter> scaler(
        sws_getContext(w, h, AV_PIX_FMT_BGR0, dw, dh, AV_PIX_FMT_BGR0, SWS_AREA, nullptr, nullptr, nullptr));
    if (!scaler)
      return {};
    const int x0 = (THUMB_W - dw) / 2, y0 = (THUMB_H - dh) / 2;
    const std::uint8_t* src[4] = {picture.data, nullptr, nullptr, nullptr};
    const int srcStride[4] = {static_cast<int>(picture.stride), 0, 0, 0};
    std::uint8_t* dst[4] = {canvas.data() + (std::size_t(y0) * THUMB_W + x0) * 4, nullptr, nullptr, nullptr};
    const int dstStride[4] = {THUMB_W * 4, 0, 0, 0};
    if (sws_scale(scaler.get(), src, srcStride, 0, h, dst, dstStride) != dh)
      return {};
  }
  std::unique_ptr<void, TurboDeleter> encoder(tjInitCompress());
  if (!encoder)
    return {};
  TurboBuffer jpeg;
  unsigned long size = 0;
  if (tjCompress2(encoder.get(), canvas.data(), THUMB_W, THUMB_W * 4, THUMB_H, TJPF_BGRX, &jpeg.data, &size,
                  TJSAMP_420, 70, 0) != 0)
    return {};
  return "data:image/jpeg;base64," + encodeBase64(std::span<const std::uint8_t>(jpeg.data, size));
}

namespace {

bool samePicture(const platform::OwnedImage& kept, const platform::ImageView& picture) {
  if (kept.width != picture.width || kept.height != picture.height || kept.pixels.empty())
    return false;
  const std::size_t row = static_cast<std::size_t>(picture.width) * 4;
  for (int y = 0; y < picture.height; ++y)
    if (std::memcmp(kept.pixels.data() + kept.stride * y, picture.data + picture.stride * y, row) != 0)
      return false;
  return true;
}

} // namespace

FrameWriter::FrameWriter(SharedBuffer& buffer, std::uint64_t capacity, std::uint32_t maxWidth,
                         std::uint32_t maxHeight)
    : buffer_(buffer), capacity_(capacity), maxWidth_(maxWidth), maxHeight_(maxHeight) {}

FrameWriter::~FrameWriter() = default;

void FrameWriter::limit(FrameSize size) {
  if (size.width < 2 || size.height < 2)
    size = {};
  limit_ = {std::min(size.width, maxWidth_), std::min(size.height, maxHeight_)};
}

std::optional<std::string> FrameWriter::deliver(const platform::ImageView& grabbed) {
  platform::ImageView picture = grabbed;
  if (picture.width < 2 || picture.height < 2) {
    // A 1-pixel side still makes the smallest frame: the picture is put on a black 2 × 2 (or wider) one.
    padded_.width = std::max(picture.width, 2);
    padded_.height = std::max(picture.height, 2);
    padded_.stride = static_cast<std::size_t>(padded_.width) * 4;
    padded_.pixels.assign(padded_.stride * padded_.height, 0);
    for (int y = 0; y < picture.height; ++y)
      std::memcpy(padded_.pixels.data() + padded_.stride * y, picture.data + picture.stride * y,
                  static_cast<std::size_t>(picture.width) * 4);
    picture = padded_.view();
  }
  FrameSize crop = cropSize(picture.width, picture.height);
  const FrameSize out =
      limit_.width ? fitSize(crop, limit_.width, limit_.height) : fitSize(crop, maxWidth_, maxHeight_);
  // The Windows capture hands over a frame only when the picture changed; so does this one: a picture the
  // same as the one delivered last, at the same size, is not delivered again. The page keeps showing it, and
  // a still screen costs neither the conversion here nor a new drawing there.
  const bool sameSize = converter_ && converter_->crop() == crop && converter_->out() == out;
  if (sameSize && samePicture(last_, picture))
    return std::nullopt;
  if (!sameSize) {
    converter_.reset();
    converter_ = std::make_unique<FrameConverter>(crop, out);
    if (!converter_->ready()) {
      converter_.reset();
      return "não deu para preparar a conversão do quadro";
    }
  }
  const std::size_t bytes = converter_->frameBytes();
  if (bytes > capacity_)
    return "o quadro não cabe na memória da captura";
  // Converted straight into the free slot: the mirrored buffer's send copy is the only other one.
  const std::size_t base = HEADER_BYTES + slot_ * capacity_;
  if (!converter_->convertInto(picture, buffer_.data() + base))
    return "não deu para converter o quadro";

  std::uint8_t* header = buffer_.data();
  putWord(header + OFFSET_SLOT, slot_);
  putWord(header + OFFSET_WIDTH, converter_->out().width);
  putWord(header + OFFSET_HEIGHT, converter_->out().height);
  putWord(header + OFFSET_CAPACITY, static_cast<std::uint32_t>(capacity_));
  std::atomic_thread_fence(std::memory_order_release);
  putWord(header + OFFSET_SEQUENCE, ++sequence_);
  // The frame and the header words that name it travel as one group.
  buffer_.publishFrame({base, bytes}, {OFFSET_SEQUENCE, OFFSET_CAPACITY + 4 - OFFSET_SEQUENCE});
  slot_ ^= 1;
  last_.assign(picture);
  return std::nullopt;
}

} // namespace vp
