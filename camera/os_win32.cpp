// Win32 form of the channel's kernel objects: named mutex, paging-file section, multimedia timer.
// Names are used as given, in the logon session's own namespace, with default security.
#include "os.h"

#include <cmath>

#include <windows.h>
// mmsystem.h needs the types of windows.h.
#include <mmsystem.h>

namespace velko::os {
namespace {

// Sole owner of one kernel handle, closed in the destructor; null means empty. Copying is deleted
// because two owners would close the same handle twice.
class Handle {
public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) {
      ::CloseHandle(h_);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // Gives up ownership without closing, so the destructor then finds null and does nothing.
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

private:
  HANDLE h_;
};

class Win32NamedMutex final : public NamedMutex {
public:
  explicit Win32NamedMutex(HANDLE h) : handle_(h) {}
  // WAIT_ABANDONED hands us the mutex of a thread that ended without releasing it: it counts as
  // acquired.
  void lock() override { ::WaitForSingleObject(handle_.get(), INFINITE); }
  void unlock() override { ::ReleaseMutex(handle_.get()); }

private:
  Handle handle_;
};

class Win32Section final : public Section {
public:
  Win32Section(HANDLE mapping, void* view, std::size_t size) : mapping_(mapping), view_(view), size_(size) {}
  // Only the view is unmapped here; mapping_ closes its handle afterwards, when the members are
  // destroyed.
  ~Win32Section() override { ::UnmapViewOfFile(view_); }
  Win32Section(const Win32Section&) = delete;
  Win32Section& operator=(const Win32Section&) = delete;
  std::uint8_t* data() override { return static_cast<std::uint8_t*>(view_); }
  std::size_t regionSize() const override { return size_; }

private:
  Handle mapping_;
  void* view_;
  std::size_t size_;
};

} // namespace

std::shared_ptr<NamedMutex> openNamedMutex(const char* name) {
  // FALSE leaves the new mutex unowned. If the name already exists, the call returns a handle to
  // that mutex, so creator and opener share this path.
  HANDLE h = ::CreateMutexA(nullptr, FALSE, name);
  if (h == nullptr) {
    return nullptr;
  }
  return std::make_shared<Win32NamedMutex>(h);
}

std::unique_ptr<Section> createSection(const std::shared_ptr<NamedMutex>&, const char* name,
                                       std::size_t size) {
  // Widened to 64 bits so that the shift by 32 is defined even where size_t has 32 bits. A size of
  // 6220824 gives a high half of 0 and a low half of 6220824.
  const auto wide = static_cast<unsigned long long>(size);
  Handle mapping(::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                      static_cast<DWORD>(wide >> 32), static_cast<DWORD>(wide & 0xFFFFFFFFu),
                                      name));
  // For a name in use the call still returns a valid handle, to the existing section, and only the
  // last error tells. It must be read before another API call changes it; mapping then closes the
  // handle on return.
  if (mapping.get() == nullptr || ::GetLastError() == ERROR_ALREADY_EXISTS) {
    return nullptr;
  }
  void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0);
  if (view == nullptr) {
    return nullptr;
  }
  return std::make_unique<Win32Section>(mapping.release(), view, size);
}

std::unique_ptr<Section> openSection(const std::shared_ptr<NamedMutex>&, const char* name) {
  Handle mapping(::OpenFileMappingA(FILE_MAP_WRITE, FALSE, name));
  if (mapping.get() == nullptr) {
    return nullptr;
  }
  void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0);
  if (view == nullptr) {
    return nullptr;
  }
  // The view's size comes from the system in whole pages: with 4096-byte pages, a section of
  // 6220824 bytes reports 6221824.
  MEMORY_BASIC_INFORMATION info{};
  if (::VirtualQuery(view, &info, sizeof info) == 0) {
    ::UnmapViewOfFile(view);
    return nullptr;
  }
  return std::make_unique<Win32Section>(mapping.release(), view, info.RegionSize);
}

std::int64_t performanceCounter() {
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return now.QuadPart;
}

std::int64_t performanceFrequency() {
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

void preciseSleep(double seconds) {
  // Written as a negation so that NaN returns here too.
  if (!(seconds > 0)) {
    return;
  }
  auto ms = static_cast<UINT>(std::lround(seconds * 1000));
  // Anything under half a millisecond rounds to 0, as 0.0004 s does; it still waits 1 ms.
  if (ms == 0) {
    ms = 1;
  }
  // A one-shot multimedia timer with 1 ms resolution, instead of Sleep's scheduler tick.
  HANDLE event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    ::Sleep(ms);
    return;
  }
  // With TIME_CALLBACK_EVENT_SET the callback argument is taken as an event handle, which the
  // timer sets once on expiry.
  const MMRESULT timer = ::timeSetEvent(ms, 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                                        TIME_ONESHOT | TIME_CALLBACK_EVENT_SET);
  // Without a timer nothing would set the event and the infinite wait below would never end.
  if (timer == 0) {
    ::CloseHandle(event);
    ::Sleep(ms);
    return;
  }
  ::WaitForSingleObject(event, INFINITE);
  ::CloseHandle(event);
}

} // namespace velko::os
