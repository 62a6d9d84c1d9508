// The few things the frame channel needs from the operating system: a named mutex shared between
// processes, a named shared-memory section, a high-resolution counter, a precise sleep.
// Win32 implements them with kernel objects; POSIX maps the same names to shared-memory objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velko::os {

// A mutex that other processes find by name. A holder that died counts as released: the next
// lock then succeeds as if the mutex had been free.
class NamedMutex {
public:
  virtual ~NamedMutex() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

// Creates the mutex, or opens it when another process already created it. Null on failure.
std::shared_ptr<NamedMutex> openNamedMutex(const char* name);

// A mapped view of a named section, read-write, from offset 0.
class Section {
public:
  virtual ~Section() = default;
  virtual std::uint8_t* data() = 0;
  // Size of the mapped region: the size asked for by the creator, or for an opener the whole
  // pages the system mapped (never less than what the creator asked for).
  virtual std::size_t regionSize() const = 0;
};

// Creates a new section of `size` bytes and maps it. Null when it already exists (another process
// still holds it) or when creating or mapping fails. `mutex` is the channel's mutex (the POSIX layer
// serialises creation, opening and removal of its objects under it).
std::unique_ptr<Section> createSection(const std::shared_ptr<NamedMutex>& mutex, const char* name,
                                       std::size_t size);

// Opens an existing section and maps it whole. Null when there is none or opening fails.
std::unique_ptr<Section> openSection(const std::shared_ptr<NamedMutex>& mutex, const char* name);

std::int64_t performanceCounter();
std::int64_t performanceFrequency();

// Sleeps about `seconds` with millisecond precision or better, not the coarse scheduler tick.
void preciseSleep(double seconds);

} // namespace velko::os
