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

// Memory the host owns and the page sees as an ArrayBuffer. Here the page holds a mirror: publish() sends a
// range of host bytes to the page, and bytes the page writes arrive before its next command is handled.
class SharedBuffer {
public:
  virtual ~SharedBuffer() = default;
  virtual std::uint8_t* data() = 0;
  virtual std::size_t size() const = 0;
  // Makes bytes [offset, offset + length) visible to the page; ranges arrive in call order.
  virtual void publish(std::size_t offset, std::size_t length) = 0;
  // After close the page's mirror is gone and publish does nothing.
  virtual void close() = 0;
};

class SharedBuffers {
public:
  virtual ~SharedBuffers() = default;
  // Creates a buffer and posts it to the main window's page with {"velko": tag}; callable from any thread
  // (it waits for the main thread). The error is a text for the user.
  virtual std::variant<std::shared_ptr<SharedBuffer>, std::string> create(std::size_t size,
                                                                          const std::string& tag) = 0;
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
