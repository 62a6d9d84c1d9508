// The new content goes to a private file in the same folder, is flushed to the disk and then renamed over
// the old file; a crash or a failed write at any point leaves the old file whole.
#include "platform/atomic_file.h"
#include "platform/linux/posix.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vp::platform {

namespace {

constexpr std::string_view SUFFIX_LETTERS = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t SUFFIX_LENGTH = 12;
constexpr std::string_view TEMPORARY_END = ".tmp";
constexpr auto STALE_AFTER = std::chrono::minutes(1);

std::string randomSuffix() {
  std::random_device rd;
  std::string s;
  for (std::size_t i = 0; i < SUFFIX_LENGTH; ++i)
    s += SUFFIX_LETTERS[rd() % SUFFIX_LETTERS.size()];
  return s;
}

// "<file name>.<suffix>.tmp", exactly as replaceFile names its private files.
bool isTemporaryOf(const std::string& name, const std::string& fileName) {
  std::size_t head = fileName.size() + 1;
  if (name.size() != head + SUFFIX_LENGTH + TEMPORARY_END.size() || !name.starts_with(fileName + ".") ||
      !name.ends_with(TEMPORARY_END))
    return false;
  std::string_view suffix = std::string_view(name).substr(head, SUFFIX_LENGTH);
  return suffix.find_first_not_of(SUFFIX_LETTERS) == std::string_view::npos;
}

} // namespace

std::optional<std::string> replaceFile(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::path folder = file.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
      return ec.message();
  }

  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = file;
    tmp += "." + randomSuffix() + std::string(TEMPORARY_END);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST)
      return errnoText(errno);
  }
  if (fd < 0)
    return errnoText(EEXIST);

  int err = 0;
  // The new file keeps the access rights of the one it replaces.
  struct stat old;
  if (::stat(file.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0)
    err = errno;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0 && err == 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      err = errno;
    else if (n == 0)
      err = EIO;
    else {
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  if (err == 0 && ::fsync(fd) != 0)
    err = errno;
  if (::close(fd) != 0 && err == 0)
    err = errno;
  if (err == 0 && ::rename(tmp.c_str(), file.c_str()) != 0)
    err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return errnoText(err);
  }
  // Make the rename itself durable; the content is already safe either way.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

void removeStaleTemporaries(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  std::string fileName = file.filename().string();
  std::error_code ec;
  auto now = std::filesystem::file_time_type::clock::now();
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::error_code entryError;
    if (!isTemporaryOf(entry.path().filename().string(), fileName) || !entry.is_regular_file(entryError))
      continue;
    auto written = entry.last_write_time(entryError);
    if (!entryError && now - written >= STALE_AFTER)
      std::filesystem::remove(entry.path(), entryError);
  }
}

} // namespace vp::platform
