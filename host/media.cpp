// The Media state: one lock over the recordings and streams tables, and the item counter they share.
#include "media.h"

#include <limits>

namespace vp {

Media::Media(SettingsReader& settings, Events& events, std::shared_ptr<platform::ProcessLauncher> launcher,
             std::shared_ptr<platform::FileManager> fileManager)
    : settings_(settings), events_(events),
      launcher_(launcher ? std::move(launcher) : platform::makeProcessLauncher()),
      fileManager_(fileManager ? std::move(fileManager) : platform::makeFileManager(launcher_)) {}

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

} // namespace vp
