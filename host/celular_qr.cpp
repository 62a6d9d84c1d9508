/*
 * Encodes a text as a QR code and writes its dark modules as one SVG path over a white square. All
 * coordinates are whole pixels, which keeps module edges sharp.
 */
#include "celular_qr.h"

#include <qrencode.h>

#include <memory>

namespace vp {

namespace {
constexpr int QUIET_ZONE = 4;
constexpr int MIN_PIXELS = 240;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
} // namespace

std::string qrSvg(const std::string& text) {
  // Version 0 lets the library pick the smallest symbol that fits; the final 1 keeps upper and
  // lower case apart.
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code || code->width <= 0)
    return {};
  const int modules = code->width;
  const int span = modules + 2 * QUIET_ZONE;
  // Rounds up: 29 modules give a span of 37 and (240 + 36) / 37 = 7 pixels each, an image 259
  // wide.
  const int cell = std::max(1, (MIN_PIXELS + span - 1) / span);
  const std::string size = std::to_string(span * cell);
  const std::string step = std::to_string(cell);

  std::string path;
  for (int y = 0; y < modules; ++y)
    for (int x = 0; x < modules; ++x)
      if (code->data[y * modules + x] & 1)
        path += "M" + std::to_string((x + QUIET_ZONE) * cell) + " " +
                std::to_string((y + QUIET_ZONE) * cell) + "h" + step + "v" + step + "h-" + step + "z";

  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "\" height=\"" + size +
         "\" viewBox=\"0 0 " + size + " " + size + "\" shape-rendering=\"crispEdges\">" + "<rect width=\"" +
         size + "\" height=\"" + size + "\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"" + path +
         "\"/></svg>";
}

} // namespace vp
