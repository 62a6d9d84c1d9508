// velko-camera-receiver: opens the camera's frame channel as the source filter does and reports what arrives.
// How a person checks the camera "Velko" on a machine without video-call programs, and what the tests use.
//
//   velko-camera-receiver [--seconds=5] [--wait=5] [--frames=N] [--snapshot=file.ppm] [--trace[=x,y]]
//
// Waits up to --wait seconds for a sender, then reads for --seconds (or until N new frames, or until the
// sender goes) exactly as the filter does: wait for a newer frame, then copy it bottom-up. Prints one JSON
// line a second and a summary line at the end: frames read, their rate, the image size, the sender's frame
// count and a checksum of the last image. --snapshot writes the last image as a PPM picture (top row first
// again); --trace prints a line per frame with the wall-clock time it was read and the colour at the point.
#include "frame_buffer.h"
#include "os.h"
#include "stopwatch.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
  double seconds = 5;
  double wait = 5;
  std::uint64_t frames = 0;
  std::string snapshot;
  bool trace = false;
  std::optional<std::pair<long, long>> tracePoint;
};

bool number(std::string_view text, double& out) {
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end || !(v >= 0))
    return false;
  out = v;
  return true;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (a.substr(0, name.size()) == name)
        return a.substr(name.size());
      return std::nullopt;
    };
    double n = 0;
    if (auto v = value("--seconds=")) {
      if (!number(*v, o.seconds))
        return std::nullopt;
    } else if (auto v = value("--wait=")) {
      if (!number(*v, o.wait))
        return std::nullopt;
    } else if (auto v = value("--frames=")) {
      if (!number(*v, n))
        return std::nullopt;
      o.frames = static_cast<std::uint64_t>(n);
    } else if (auto v = value("--snapshot=")) {
      o.snapshot = std::string(*v);
    } else if (a == "--trace") {
      o.trace = true;
    } else if (auto v = value("--trace=")) {
      long x = 0, y = 0;
      if (std::sscanf(std::string(*v).c_str(), "%ld,%ld", &x, &y) != 2 || x < 0 || y < 0)
        return std::nullopt;
      o.trace = true;
      o.tracePoint = {x, y};
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// FNV-1a over the image's pixel bytes (row padding left out), as 16 hex digits.
std::string checksum(const std::vector<std::uint8_t>& image, std::uint32_t width, std::uint32_t height) {
  std::uint64_t h = 1469598103934665603ull;
  const std::size_t stride = velko::bitmapStride(width);
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* p = image.data() + row * stride;
    for (std::size_t i = 0; i < std::size_t(width) * 3; ++i) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

bool writeSnapshot(const std::string& file, const std::vector<std::uint8_t>& image, std::uint32_t width,
                   std::uint32_t height) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f)
    return false;
  std::fprintf(f, "P6\n%u %u\n255\n", width, height);
  const std::size_t stride = velko::bitmapStride(width);
  std::vector<std::uint8_t> row(std::size_t(width) * 3);
  bool ok = true;
  // The bitmap is bottom-up and BGR; the picture is top-down and RGB.
  for (std::uint32_t y = 0; y < height && ok; ++y) {
    const std::uint8_t* src = image.data() + std::size_t(height - 1 - y) * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x * 3] = src[x * 3 + 2];
      row[x * 3 + 1] = src[x * 3 + 1];
      row[x * 3 + 2] = src[x * 3];
    }
    ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
  }
  return std::fclose(f) == 0 && ok;
}

double wallClockMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "uso: velko-camera-receiver [--seconds=S] [--wait=S] [--frames=N] [--snapshot=arquivo.ppm] "
                 "[--trace[=x,y]]\n");
    return 2;
  }
  velko::Stopwatch waited;
  velko::FrameBuffer channel = velko::FrameBuffer::open();
  while (!channel.isValid() && waited.elapsed() < options->wait) {
    velko::os::preciseSleep(0.05);
    channel = velko::FrameBuffer::open();
  }
  if (!channel.isValid()) {
    std::printf("{\"error\":\"no camera channel\"}\n");
    return 1;
  }
  const std::uint32_t width = channel.imageWidth();
  const std::uint32_t height = channel.imageHeight();
  const std::size_t imageSize = std::size_t(height) * velko::bitmapStride(width);
  std::vector<std::uint8_t> image(imageSize);
  const long px = options->tracePoint ? options->tracePoint->first : width / 2;
  const long py = options->tracePoint ? options->tracePoint->second : height / 2;
  const bool pointInside = px < long(width) && py < long(height);

  velko::Stopwatch running;
  velko::Stopwatch second;
  std::uint64_t last = 0;
  std::uint64_t first = 0;
  std::uint64_t read = 0;
  std::uint64_t readThisSecond = 0;
  std::uint64_t backwards = 0;
  bool senderGone = false;
  while (running.elapsed() < options->seconds && (!options->frames || read < options->frames)) {
    if (!channel.waitForFrame(last, 0.5)) {
      senderGone = true;
      break;
    }
    std::uint64_t count = 0;
    channel.readFrameBottomUp(image.data(), image.size(), count);
    if (count > last) {
      if (!read)
        first = count;
      ++read;
      ++readThisSecond;
      if (options->trace) {
        const std::uint8_t* p =
            pointInside ? image.data() + std::size_t(height - 1 - py) * velko::bitmapStride(width) + px * 3
                        : nullptr;
        std::printf("{\"t\":%.3f,\"n\":%llu,\"bgr\":[%d,%d,%d]}\n", wallClockMs(),
                    static_cast<unsigned long long>(count), p ? p[0] : -1, p ? p[1] : -1, p ? p[2] : -1);
      }
    } else if (count < last) {
      ++backwards;
    }
    last = count;
    if (second.elapsed() >= 1.0) {
      std::printf("{\"rate\":%.2f,\"frameCount\":%llu}\n", readThisSecond / second.elapsed(),
                  static_cast<unsigned long long>(last));
      std::fflush(stdout);
      second.restart();
      readThisSecond = 0;
    }
  }
  const double elapsed = running.elapsed();
  bool saved = true;
  if (!options->snapshot.empty() && read)
    saved = writeSnapshot(options->snapshot, image, width, height);
  std::printf(
      "{\"backwards\":%llu,\"checksum\":\"%s\",\"count\":%llu,\"firstFrameCount\":%llu,\"frameCount\":%llu,"
      "\"frameRate\":%.3f,\"height\":%u,\"rate\":%.2f,\"senderGone\":%s,\"snapshot\":%s,\"width\":%u}\n",
      static_cast<unsigned long long>(backwards), checksum(image, width, height).c_str(),
      static_cast<unsigned long long>(read), static_cast<unsigned long long>(first),
      static_cast<unsigned long long>(last), channel.frameRate(), height, elapsed > 0 ? read / elapsed : 0.0,
      senderGone ? "true" : "false", (!options->snapshot.empty() && read && saved) ? "true" : "false", width);
  channel.close();
  return saved ? 0 : 1;
}
