#pragma once
// The mouse pointer's position on the desktop.
#include <memory>
#include <optional>
#include <string>

namespace vp::platform {

// Physical pixels of the desktop: the space of the monitors and of the capture sources' bounds.
struct PointerPosition {
  double x = 0;
  double y = 0;
};

// Keeps its own connection to the desktop; used by one thread at a time.
class Pointer {
public:
  virtual ~Pointer() = default;
  // The position now, or nullopt when it cannot be read.
  virtual std::optional<PointerPosition> position() = 0;
};

// `display` names the desktop; empty means the session's own.
std::unique_ptr<Pointer> makePointer(std::string display = {});

} // namespace vp::platform
