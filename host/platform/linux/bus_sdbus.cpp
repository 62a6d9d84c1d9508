/*
 * Opens a message bus connection, either to the user's own bus or to a given address, and returns
 * null when a step fails.
 */
#include "platform/linux/sdbus.h"

namespace vp::platform {

BusPtr openBus(const std::string& address) {
  sd_bus* raw = nullptr;
  if (address.empty()) {
    if (sd_bus_open_user(&raw) < 0)
      return nullptr;
    return BusPtr(raw);
  }
  if (sd_bus_new(&raw) < 0)
    return nullptr;
  BusPtr bus(raw);
  if (sd_bus_set_address(bus.get(), address.c_str()) < 0 || sd_bus_set_bus_client(bus.get(), 1) < 0 ||
      sd_bus_start(bus.get()) < 0)
    return nullptr;
  return bus;
}

} // namespace vp::platform
