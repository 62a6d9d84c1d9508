#pragma once
// Global hotkeys: key combinations with Ctrl and Alt that reach the studio while another program has the
// focus.
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vp::platform {

class Hotkeys {
public:
  virtual ~Hotkeys() = default;
  // Per combination, in the order given: whether the desktop gave it to us.
  virtual std::vector<bool> registered() const = 0;
};

// Registers Ctrl+Alt+key for each key (an upper-case letter or a digit of the main keyboard row), one by one;
// a combination another program holds is skipped. `pressed` gets the index of the combination on each
// key-down (never on key-up), from the hotkeys' own thread, which lives as long as the returned object. The
// error is the system's text when there is no desktop to register with.
std::variant<std::unique_ptr<Hotkeys>, std::string> registerHotkeys(const std::vector<char>& keys,
                                                                    std::function<void(std::size_t)> pressed,
                                                                    std::string display = {});

} // namespace vp::platform
