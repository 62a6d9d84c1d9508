#include "shell/deflate.h"

#include <zlib.h>

#include <algorithm>

namespace vp {

namespace {

// Input is fed in steps this large; after the first few the ratio so far decides whether to go on.
constexpr std::size_t STEP = 64 * 1024;
constexpr std::size_t JUDGE_AFTER = 4 * STEP;

struct Stream {
  z_stream z{};
  bool ready = false;
  Stream() {
    // Level 1: a 1080p screen frame of flat colours and text shrinks some 50 times in a few milliseconds.
    ready = deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Stream() {
    if (ready)
      deflateEnd(&z);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

} // namespace

std::optional<std::string> deflateHalving(std::span<const std::span<const std::uint8_t>> runs) {
  std::size_t total = 0;
  for (const auto& r : runs)
    total += r.size();
  const std::size_t limit = total / 2;
  if (limit == 0)
    return std::nullopt;
  Stream s;
  if (!s.ready)
    return std::nullopt;
  std::string out(limit, '\0');
  s.z.next_out = reinterpret_cast<Bytef*>(out.data());
  s.z.avail_out = static_cast<uInt>(limit);
  std::size_t consumed = 0;
  for (const auto& run : runs) {
    for (std::size_t at = 0; at < run.size(); at += STEP) {
      std::size_t step = std::min(STEP, run.size() - at);
      s.z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(run.data() + at));
      s.z.avail_in = static_cast<uInt>(step);
      if (deflate(&s.z, Z_NO_FLUSH) != Z_OK || s.z.avail_in != 0)
        return std::nullopt; // out of room: it does not halve
      consumed += step;
      if (consumed >= JUDGE_AFTER && (limit - s.z.avail_out) * 2 > consumed)
        return std::nullopt;
    }
  }
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  if (deflate(&s.z, Z_FINISH) != Z_STREAM_END)
    return std::nullopt;
  out.resize(limit - s.z.avail_out);
  return out;
}

} // namespace vp
