/*
 * Unpacks a table of compressed entries into a map from served path to content type and bytes.
 * load decompresses each entry, labels it through contentTypeFor and stores it; the first entry
 * that fails ends the load, so a partly filled map is not returned. find hands out pointers into
 * that map, which stay owned by it.
 */
#include "shell/page_files.h"

#include <brotli/decode.h>

namespace vp {
namespace {

std::optional<std::string> decompress(const EmbeddedFile& f) {
  std::string out(f.originalSize, '\0');
  std::size_t size = out.size();
  auto rc = BrotliDecoderDecompress(f.compressedSize, f.compressed, &size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream can decode without error yet yield fewer bytes than originalSize, which would leave
  // zero bytes at the end of out.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != f.originalSize)
    return std::nullopt;
  return out;
}

bool endsWith(std::string_view s, std::string_view end) {
  // The size test comes first because the subtraction is unsigned: "a" against ".html" would wrap
  // and make substr throw.
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

} // namespace

std::string_view contentTypeFor(std::string_view path) {
  if (endsWith(path, ".html"))
    return "text/html; charset=utf-8";
  if (endsWith(path, ".css"))
    return "text/css; charset=utf-8";
  if (endsWith(path, ".js") || endsWith(path, ".mjs"))
    return "text/javascript; charset=utf-8";
  if (endsWith(path, ".svg"))
    return "image/svg+xml";
  if (endsWith(path, ".woff2"))
    return "font/woff2";
  if (endsWith(path, ".json"))
    return "application/json";
  if (endsWith(path, ".png"))
    return "image/png";
  return "application/octet-stream";
}

std::variant<PageFiles, std::string> PageFiles::load(std::span<const EmbeddedFile> files) {
  PageFiles out;
  for (const auto& f : files) {
    auto bytes = decompress(f);
    if (!bytes)
      return std::string("arquivo da página corrompido: ") + f.path;
    out.files_[f.path] = File{std::string(contentTypeFor(f.path)), std::move(*bytes)};
  }
  return out;
}

const PageFiles::File* PageFiles::find(std::string_view path) const {
  // The map's transparent comparison takes the view directly, without building a std::string.
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

} // namespace vp
