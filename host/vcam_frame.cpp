#include "vcam_frame.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <limits>

namespace vp {

std::size_t i420FrameBytes(std::uint32_t width, std::uint32_t height) {
  if (!width || !height || width % 2 || height % 2)
    return 0;
  // The library takes sides and strides as int; the camera library refuses far smaller frames anyway.
  constexpr std::uint32_t MAX_SIDE = std::numeric_limits<int>::max() / 3;
  if (width > MAX_SIDE || height > MAX_SIDE)
    return 0;
  return std::size_t(width) * height * 3 / 2;
}

I420ToBgr::I420ToBgr(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
  if (!i420FrameBytes(width, height))
    return;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  // Same size in and out: the library takes its fast unscaled path for I420 to BGR.
  context_ = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr);
  if (!context_)
    return;
  // In: BT.709 matrix, studio range. Out: full-range RGB.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(context_, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
}

I420ToBgr::~I420ToBgr() {
  sws_freeContext(context_);
}

bool I420ToBgr::convert(const std::uint8_t* i420, std::size_t i420Size, std::uint8_t* bgr,
                        std::size_t bgrSize) const {
  if (!context_ || !i420 || !bgr || i420Size < i420FrameBytes(width_, height_) ||
      bgrSize < bgrFrameBytes(width_, height_))
    return false;
  const std::size_t luma = std::size_t(width_) * height_;
  const int w = static_cast<int>(width_), h = static_cast<int>(height_);
  const std::uint8_t* src[4] = {i420, i420 + luma, i420 + luma + luma / 4, nullptr};
  const int srcStride[4] = {w, w / 2, w / 2, 0};
  std::uint8_t* dst[4] = {bgr, nullptr, nullptr, nullptr};
  const int dstStride[4] = {w * 3, 0, 0, 0};
  return sws_scale(context_, src, srcStride, 0, h, dst, dstStride) == h;
}

} // namespace vp
