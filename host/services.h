#pragma once
// What the shell offers the system's modules: events to the page, shared buffers, and reading settings.
// Modules take these as interfaces so that their tests can hand in small stand-ins.
#include "json.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace vp {

class Events {
public:
  virtual ~Events() = default;
  // Callable from any thread; events reach the page in the order they were emitted.
  virtual void emit(const std::string& name, Json payload) = 0;
};

// A run of a shared buffer's bytes.
struct ByteRange {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Who writes a shared buffer's frames.
enum class BufferFlow {
  // The host writes frames, the page reads them (the screen capture).
  ToPage,
  // The page writes frames, the host reads them: bytes the page wrote are in the host's memory before the
  // page's next command is handled (the virtual camera's commit).
  ToHost,
};

// Memory the host owns and the page sees as an ArrayBuffer of the same size. Where the platform has no real
// shared memory the page holds a mirror, and the host says which bytes form a frame; with real shared memory
// publishing is only a fence.
class SharedBuffer {
public:
  virtual ~SharedBuffer() = default;
  virtual std::uint8_t* data() = 0;
  virtual std::size_t size() const = 0;
  // Makes one frame visible to the page: its bytes and then its header words, as one group. The page
  // sees a group whole or not at all, and only the newest: a group published while the page has not yet
  // taken the previous one replaces the one waiting, so a slow page skips frames instead of queueing them.
  // Either range may be empty; ranges outside the buffer publish nothing.
  virtual void publishFrame(ByteRange frame, ByteRange header) = 0;
  // After close the page's mirror is gone and publishFrame does nothing.
  virtual void close() = 0;
};

class SharedBuffers {
public:
  virtual ~SharedBuffers() = default;
  // Creates a buffer and posts it to the main window's page with {"velko": tag}; callable from any thread
  // (it waits for the main thread). The error is a text for the user.
  virtual std::variant<std::shared_ptr<SharedBuffer>, std::string>
  create(std::size_t size, const std::string& tag, BufferFlow flow = BufferFlow::ToPage) = 0;
  // True where the page holds a mirror that every frame crosses the channel to reach, rather than real shared
  // memory: page-written frames should then be made small (the camera takes I420 instead of BGR).
  virtual bool mirrored() const = 0;
};

class SettingsReader {
public:
  virtual ~SettingsReader() = default;
  // The member at the path, or null when some member on the way is missing. Safe from any thread.
  virtual Json read(std::initializer_list<std::string_view> path) const = 0;

  // A text member, or "" when missing or of another type.
  std::string readText(std::initializer_list<std::string_view> path) const {
    Json v = read(path);
    return v.is_string() ? v.get<std::string>() : std::string();
  }
};

} // namespace vp
