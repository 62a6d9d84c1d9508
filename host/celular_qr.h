#pragma once
// The QR code of the phone link, drawn as SVG.
#include <string>

namespace vp {

// An SVG document of the QR code of `text`: dark modules "#000000" on "#ffffff", a quiet zone of 4 modules
// and square modules of ⌈240 ÷ (modules + 8)⌉ pixels, so the image is at least 240 pixels wide. Empty when
// the text cannot be encoded.
std::string qrSvg(const std::string& text);

} // namespace vp
