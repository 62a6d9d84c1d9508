// Recording files: created in the recording folder, appended chunk by chunk, remuxed to MP4 on close.
#include "media.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "text.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vp {
namespace {

constexpr int MAX_NAME_TRIES = 1000;

// The last non-empty line of an outside program's output, without its line end.
std::string lastLine(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = text.find_last_of("\r\n", end - 1);
    std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    if (from < end)
      return std::string(text.substr(from, end - from));
    if (start == std::string_view::npos)
      break;
    end = start;
  }
  return {};
}

std::string firstLine(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  return std::string(line);
}

} // namespace

std::string recordingStem(const std::tm& local) {
  char name[64];
  std::snprintf(name, sizeof name, "Pradnel %04d-%02d-%02d %02d-%02d-%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return name;
}

bool validExtension(std::string_view ext) {
  if (ext.empty() || ext.size() > 16)
    return false;
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

std::variant<CreatedFile, std::string>
createRecordingFile(const std::filesystem::path& folder, const std::string& stem, const std::string& ext,
                    const std::function<bool(const std::filesystem::path&)>& taken) {
  for (int n = 1; n <= MAX_NAME_TRIES; ++n) {
    std::string name = n == 1 ? stem : stem + " (" + std::to_string(n) + ")";
    std::filesystem::path path = folder / (name + "." + ext);
    // The remux writes name.mp4 over whatever is there, so that name must be free too.
    std::filesystem::path remuxed = folder / (name + ".mp4");
    std::error_code ec;
    if (taken(path) || (ext != "mp4" && (taken(remuxed) || std::filesystem::exists(remuxed, ec))))
      continue;
    // "x": created only when no file of that name exists, so nothing is ever overwritten.
    std::FILE* f = std::fopen(path.c_str(), "wbx");
    if (!f) {
      if (errno == EEXIST)
        continue;
      return platform::errnoText(errno);
    }
    // Every chunk goes straight to the system, so what a chunk command acknowledged survives a crash.
    std::setvbuf(f, nullptr, _IONBF, 0);
    return CreatedFile{FilePtr(f), path};
  }
  return platform::errnoText(EEXIST);
}

std::variant<OpenedRecording, std::string> Media::openRecording(std::string_view ext) {
  if (!validExtension(ext))
    return std::string("extensão de arquivo inválida");
  std::filesystem::path folder = settings_.readText({"record", "folder"});
  // An empty folder leaves the name relative to the working directory.
  std::error_code ec;
  if (!folder.empty())
    std::filesystem::create_directories(folder, ec);
  if (ec)
    return ec.message();

  std::tm local = platform::localTimeNow();

  std::lock_guard lock(mutex_);
  auto taken = [this](const std::filesystem::path& p) {
    for (const auto& [id, rec] : recordings_)
      if (rec.path == p)
        return true;
    return false;
  };
  auto created = createRecordingFile(folder, recordingStem(local), std::string(ext), taken);
  if (auto* e = std::get_if<std::string>(&created))
    return *e;
  auto& file = std::get<CreatedFile>(created);
  std::uint32_t id = nextId();
  std::string path = file.path.string();
  recordings_.emplace(id, Recording{std::move(file.file), std::move(file.path)});
  return OpenedRecording{id, path};
}

std::optional<std::string> Media::writeChunk(std::uint32_t id, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  auto it = recordings_.find(id);
  if (it == recordings_.end())
    return std::string("gravação não encontrada");
  std::FILE* f = it->second.file.get();
  std::size_t done = 0;
  while (done < bytes.size()) {
    errno = 0;
    std::size_t n = std::fwrite(bytes.data() + done, 1, bytes.size() - done, f);
    done += n;
    if (done < bytes.size()) {
      int err = errno;
      std::clearerr(f);
      if (err == EINTR)
        continue;
      return platform::errnoText(err ? err : EIO);
    }
  }
  return std::nullopt;
}

std::optional<ClosedRecording> Media::closeRecording(std::uint32_t id) {
  Recording rec;
  {
    std::lock_guard lock(mutex_);
    auto it = recordings_.find(id);
    if (it == recordings_.end())
      return std::nullopt;
    rec = std::move(it->second);
    recordings_.erase(it);
  }
  rec.file.reset();

  std::string path = rec.path.string();
  Json remux = settings_.read({"record", "remux"});
  if ((remux.is_boolean() && !remux.get<bool>()) || rec.path.extension() == ".mp4")
    return ClosedRecording{.file = path, .warning = std::nullopt};

  std::filesystem::path output = rec.path;
  output.replace_extension("mp4");
  // The name was kept free for the remux when the recording was opened; what ffmpeg leaves there after a
  // failure (an empty or broken MP4) is removed, but never a file that was there before it ran.
  std::error_code ec;
  bool outputWasThere = std::filesystem::exists(std::filesystem::symlink_status(output, ec));
  auto ran = launcher_->run({.program = ffmpegProgram(), .args = remuxArguments(path, output.string())});
  if (auto* e = std::get_if<std::string>(&ran))
    return ClosedRecording{.file = path,
                           .warning = "ffmpeg indisponível, arquivo original mantido: " + toValidUtf8(*e)};
  auto& done = std::get<platform::CompletedProcess>(ran);
  if (!done.status.success()) {
    if (!outputWasThere)
      std::filesystem::remove(output, ec);
    return ClosedRecording{.file = path,
                           .warning = "Remux falhou, arquivo original mantido: " +
                                      toValidUtf8(lastLine(done.error))};
  }
  std::filesystem::remove(rec.path, ec);
  return ClosedRecording{.file = output.string(), .warning = std::nullopt};
}

std::vector<std::string> remuxArguments(const std::string& input, const std::string& output) {
  return {"-hide_banner", "-y",  "-i",   input,  "-map",      "0",          "-c:v", "copy",
          "-c:a",         "aac", "-b:a", "192k", "-movflags", "+faststart", output};
}

void Media::reveal(const std::string& file) {
  fileManager_->reveal(file);
}

std::variant<FfmpegVersion, std::string> Media::probe() {
  auto ran = launcher_->run({.program = ffmpegProgram(), .args = {"-hide_banner", "-version"}});
  auto* done = std::get_if<platform::CompletedProcess>(&ran);
  if (!done || !done->status.success())
    return std::string("ffmpeg não encontrado no PATH");
  return FfmpegVersion{.line = toValidUtf8(firstLine(done->output))};
}

} // namespace vp
