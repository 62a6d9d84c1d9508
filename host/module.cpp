#include "module.h"

#include <utility>

namespace vp {

void ModuleRegistry::add(Module module) {
  modules_.push_back(std::move(module));
}

std::vector<Command> ModuleRegistry::commands() const {
  std::vector<Command> table;
  for (const Module& m : modules_)
    table.insert(table.end(), m.commands.begin(), m.commands.end());
  return table;
}

void ModuleRegistry::windowReadyAll() {
  for (Module& m : modules_)
    if (m.windowReady)
      m.windowReady();
}

void ModuleRegistry::stopAll() {
  for (Module& m : modules_)
    if (m.stop)
      m.stop();
}

void ModuleRegistry::dropAll() {
  while (!modules_.empty()) {
    Module& last = modules_.back();
    // A step still running when the loop ended (no exit handler) is stopped here.
    if (last.stop)
      last.stop();
    if (last.join)
      last.join();
    // The shell's command table may still hold the state; stop and join above are what make it quiet.
    last.commands.clear();
    last.state.reset();
    modules_.pop_back();
  }
}

} // namespace vp
