#pragma once
// The studio's own windows on the desktop (the browser windows this program started): bringing the main one
// forward, and keeping them out of screen captures.
#include <memory>
#include <optional>
#include <string>

namespace vp::platform {

class StudioWindows {
public:
  virtual ~StudioWindows() = default;
  // Restores the main window if it is minimised, shows it and gives it the focus; waits briefly until the
  // desktop has done so. False when it could not be done (or not seen done in time).
  virtual bool bringForward() = 0;
  // Keeps the studio's windows out of screen captures (on) or lets them be captured again (off); while on,
  // windows the studio opens later (or that are not shown yet) are kept out as they appear. The error is the
  // system's text when it cannot.
  virtual std::optional<std::string> excludeFromCapture(bool on) = 0;
};

struct StudioWindowOptions {
  // The desktop to use; empty means the session's own.
  std::string display;
  // The main window's title; among several windows of the studio, the main one is the one with this title.
  std::string mainTitle;
};

std::shared_ptr<StudioWindows> makeStudioWindows(StudioWindowOptions options);

} // namespace vp::platform
