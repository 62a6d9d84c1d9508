#pragma once
// What the POSIX implementations share: an owned file descriptor and the errno texts.
#include "platform/errors.h"

#include <unistd.h>

#include <utility>

namespace vp::platform {

// One owned descriptor, closed on destruction; -1 is "none".
class OwnedFd {
public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

// Both ends of a new close-on-exec pipe.
struct PipeEnds {
  OwnedFd read;
  OwnedFd write;
};

} // namespace vp::platform
