// The Media state: one lock over the recordings and streams tables, and the item counter they share.
#include "media.h"

#include <limits>

namespace vp {

Media::Media(SettingsReader& settings, Events& events, std::shared_ptr<ProcessLauncher> launcher,
             std::shared_ptr<FileManager> fileManager)
    : settings_(settings), events_(events), launcher_(launcher ? std::move(launcher) : makeProcessLauncher()),
      fileManager_(fileManager ? std::move(fileManager) : makeFileManager(launcher_)) {}

Media::~Media() {
  stopAllStreams();
  waitForStatusReaders();
}

void Media::waitForStatusReaders() {
  std::unique_lock lock(readers_->mutex);
  readers_->done.wait(lock, [&] { return readers_->active == 0; });
}

std::uint32_t Media::nextId() {
  // 0 never names an item, not even after the counter wraps around.
  for (;;) {
    std::uint32_t id = counter_.fetch_add(1);
    if (id != 0)
      return id;
  }
}

std::string Media::ffmpegProgram() const {
  std::string program = settings_.readText({"ffmpegPath"});
  return program.empty() ? std::string("ffmpeg") : program;
}

std::string utf8Lossy(std::string_view bytes) {
  static const char* REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  auto cont = [&](std::size_t k) {
    return k < bytes.size() && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80;
  };
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      auto c1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
      bool ok = cont(i + 1) && cont(i + 2) && !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
      len = ok ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      auto c1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
      bool ok =
          cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
      len = ok ? 4 : 0;
    }
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
      // A broken sequence counts as one replacement together with its continuation bytes.
      while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80)
        ++i;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

} // namespace vp
