#pragma once
// What the sd-bus implementations share: owned bus objects and connecting to a bus.
#include <systemd/sd-bus.h>

#include <memory>
#include <string>

namespace vp::platform {

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct BusMessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct BusSlotDeleter {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using BusMessagePtr = std::unique_ptr<sd_bus_message, BusMessageDeleter>;
using BusSlotPtr = std::unique_ptr<sd_bus_slot, BusSlotDeleter>;

// An error filled in by a call, freed with it.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e); }
};

// A client connection to the bus at `address`, or to the user's session bus when it is empty; null when
// there is no bus to reach.
BusPtr openBus(const std::string& address);

} // namespace vp::platform
