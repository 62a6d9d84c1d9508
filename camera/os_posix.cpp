// POSIX form of the channel's kernel objects, for machines without Win32.
//
// Win32 names live in the logon session; here each name becomes a shared-memory object private to
// the user (mode 0600, the user id in its name). Win32 objects vanish with their last handle, even
// when a process dies; shared-memory objects stay until unlinked. So every holder of a section keeps
// a shared flock on it, which the kernel drops when the holder dies: a section nobody locks is a
// leftover of dead processes and is removed by the next process that looks for it. Creation, opening
// and removal happen under the channel's mutex, so they never race each other.
//
// The names are predictable and /dev/shm is shared by every user, so an object found under one of
// them is used only when this user owns it and it has the size this library gives it: another user
// could otherwise plant a mutex that is never released, or shrink a section under our mapping.
//
// VELKO_CAMERA_NAMESPACE, when set, prefixes every name, so that tests run side by side without
// meeting each other or a real camera.
#include "os.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velko::os {
namespace {

std::string objectName(const char* name) {
  std::string result = "/";
  if (const char* prefix = std::getenv("VELKO_CAMERA_NAMESPACE")) {
    result += prefix;
  }
  result += name;
  result += ".u" + std::to_string(::getuid());
  for (std::size_t i = 1; i < result.size(); ++i) {
    if (result[i] == '/') {
      result[i] = '.';
    }
  }
  return result;
}

struct MutexBlock {
  std::atomic<std::uint32_t> ready;
  pthread_mutex_t mutex;
};

class PosixNamedMutex final : public NamedMutex {
public:
  explicit PosixNamedMutex(MutexBlock* block) : block_(block) {}
  ~PosixNamedMutex() override { ::munmap(block_, sizeof(MutexBlock)); }
  PosixNamedMutex(const PosixNamedMutex&) = delete;
  PosixNamedMutex& operator=(const PosixNamedMutex&) = delete;

  void lock() override {
    // A holder that died leaves the mutex to us; the header it may have half written is no worse
    // than a frame torn by a crash, and the next write repairs it.
    if (::pthread_mutex_lock(&block_->mutex) == EOWNERDEAD) {
      ::pthread_mutex_consistent(&block_->mutex);
    }
  }
  void unlock() override { ::pthread_mutex_unlock(&block_->mutex); }

private:
  MutexBlock* block_;
};

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_;
};

// True for a shared-memory object that this user made: only its owner can resize or lock it against us.
bool ownedByUs(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// A creator holds its lock only while it sets the object up; a lock held longer is not one of ours.
bool lockShared(int fd) {
  for (int waited = 0; waited < 2000; ++waited) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    ::usleep(1000);
  }
  return false;
}

MutexBlock* mapBlock(int fd) {
  void* p = ::mmap(nullptr, sizeof(MutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<MutexBlock*>(p);
}

std::shared_ptr<NamedMutex> createMutexObject(const std::string& name) {
  Fd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    return nullptr;
  }
  // Openers wait on this lock until the mutex is initialised.
  ::flock(fd.get(), LOCK_EX);
  MutexBlock* block = nullptr;
  if (::ftruncate(fd.get(), sizeof(MutexBlock)) == 0) {
    block = mapBlock(fd.get());
  }
  if (block == nullptr) {
    ::shm_unlink(name.c_str());
    return nullptr;
  }
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutex_init(&block->mutex, &attr);
  ::pthread_mutexattr_destroy(&attr);
  block->ready.store(1, std::memory_order_release);
  ::flock(fd.get(), LOCK_UN);
  return std::make_shared<PosixNamedMutex>(block);
}

} // namespace

std::shared_ptr<NamedMutex> openNamedMutex(const char* rawName) {
  const std::string name = objectName(rawName);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto created = createMutexObject(name)) {
      return created;
    }
    if (errno != EEXIST) {
      return nullptr;
    }
    Fd fd(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0));
    if (!fd) {
      if (errno == ENOENT) {
        continue;
      }
      return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !ownedByUs(st) || !lockShared(fd.get()) ||
        ::fstat(fd.get(), &st) != 0) {
      return nullptr;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size != 0 && size != sizeof(MutexBlock)) {
      return nullptr;
    }
    MutexBlock* block = size == 0 ? nullptr : mapBlock(fd.get());
    if (block != nullptr && block->ready.load(std::memory_order_acquire) == 1) {
      return std::make_shared<PosixNamedMutex>(block);
    }
    // Its creator died before finishing; start over with a fresh object.
    if (block != nullptr) {
      ::munmap(block, sizeof(MutexBlock));
    }
    ::shm_unlink(name.c_str());
  }
  return nullptr;
}

namespace {

class PosixSection final : public Section {
public:
  PosixSection(std::shared_ptr<NamedMutex> mutex, std::string name, Fd fd, std::uint8_t* data,
               std::size_t size)
      : mutex_(std::move(mutex)), name_(std::move(name)), fd_(std::move(fd)), data_(data), size_(size) {}
  ~PosixSection() override {
    mutex_->lock();
    ::munmap(data_, size_);
    // The last holder removes the object, as Windows does when the last handle closes.
    struct stat st {};
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd_.get(), &st) == 0 && st.st_nlink > 0) {
      ::shm_unlink(name_.c_str());
    }
    fd_.reset();
    mutex_->unlock();
  }
  PosixSection(const PosixSection&) = delete;
  PosixSection& operator=(const PosixSection&) = delete;

  std::uint8_t* data() override { return data_; }
  std::size_t regionSize() const override { return size_; }

private:
  std::shared_ptr<NamedMutex> mutex_;
  std::string name_;
  Fd fd_;
  std::uint8_t* data_;
  std::size_t size_;
};

struct MutexGuard {
  explicit MutexGuard(NamedMutex& m) : mutex(m) { mutex.lock(); }
  ~MutexGuard() { mutex.unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  NamedMutex& mutex;
};

// True when nobody holds the object open: its holders all died. Removes it then.
bool removeIfAbandoned(const std::string& name, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !ownedByUs(st) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return false;
  }
  ::shm_unlink(name.c_str());
  return true;
}

std::uint8_t* mapWhole(int fd, std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

} // namespace

std::unique_ptr<Section> createSection(const std::shared_ptr<NamedMutex>& mutex, const char* rawName,
                                       std::size_t size) {
  if (!mutex || size == 0) {
    return nullptr;
  }
  const std::string name = objectName(rawName);
  MutexGuard guard(*mutex);
  Fd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd && errno == EEXIST) {
    Fd old(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0));
    if (old && !removeIfAbandoned(name, old.get())) {
      return nullptr;
    }
    fd.reset(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  if (!fd) {
    return nullptr;
  }
  std::uint8_t* data = nullptr;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 && ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0) {
    data = mapWhole(fd.get(), size);
  }
  if (data == nullptr) {
    ::shm_unlink(name.c_str());
    return nullptr;
  }
  return std::make_unique<PosixSection>(mutex, name, std::move(fd), data, size);
}

std::unique_ptr<Section> openSection(const std::shared_ptr<NamedMutex>& mutex, const char* rawName) {
  if (!mutex) {
    return nullptr;
  }
  const std::string name = objectName(rawName);
  MutexGuard guard(*mutex);
  Fd fd(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !ownedByUs(st) || removeIfAbandoned(name, fd.get()) ||
      ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    return nullptr;
  }
  if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0 || st.st_size <= 0) {
    return nullptr;
  }
  // Whole pages, like the region a Win32 view reports.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = (static_cast<std::size_t>(st.st_size) + page - 1) / page * page;
  std::uint8_t* data = mapWhole(fd.get(), size);
  if (data == nullptr) {
    return nullptr;
  }
  return std::make_unique<PosixSection>(mutex, name, std::move(fd), data, size);
}

std::int64_t performanceCounter() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t performanceFrequency() {
  return 1'000'000'000;
}

void preciseSleep(double seconds) {
  if (!(seconds > 0)) {
    return;
  }
  // An absolute deadline on the monotonic clock: the kernel's high-resolution timers wake us within
  // tens of microseconds, so no rounding to whole milliseconds is needed here.
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto ns = static_cast<std::int64_t>(seconds * 1e9 + 0.5);
  deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  deadline.tv_nsec += static_cast<long>(ns % 1'000'000'000);
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_nsec -= 1'000'000'000;
    ++deadline.tv_sec;
  }
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

} // namespace velko::os
