// The new content goes to a private file in the same folder, is flushed to the disk and then renamed over
// the old file; a crash or a failed write at any point leaves the old file whole.
#include "platform/atomic_file.h"
#include "platform/linux/posix.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vp::platform {

namespace {

std::string randomSuffix() {
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 12; ++i)
    s += "0123456789abcdefghijklmnopqrstuvwxyz"[rd() % 36];
  return s;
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
    tmp += "." + randomSuffix() + ".tmp";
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

} // namespace vp::platform
