#pragma once
// The contract between the application and its modules. A module is one host state with the page's commands
// that reach it and the steps that end it; the application registers each module once, in start-up order,
// and the registry does the rest: it hands the commands to the shell, runs every stop step when the
// program exits, and drops the states in reverse order before the shell goes.
#include "command.h"
#include "services.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vp {

// What a module may use when it is made: the shell's services and the settings as host code reads them
// (they answer from the store once it is loaded).
struct ModuleContext {
  Events& events;
  SharedBuffers& buffers;
  SettingsReader& settings;
  // The app data folder (settings.json, navegador, celular).
  std::filesystem::path appData;
  // Ends the program as closing its window does, exit steps first; callable from any thread.
  std::function<void()> endProgram;
};

struct Module {
  // A short English name, for diagnostics only.
  std::string name;
  // Keeps the state alive until the registry drops it.
  std::shared_ptr<void> state;
  // The page's commands of the module; taken once when the command table is built.
  std::vector<Command> commands;
  // The exit step, run on the main thread before the window closes: ends whatever runs (captures, streams,
  // servers) as the matching stop command would. Must not wait long; may run more than once.
  std::function<void()> stop;
  // Run after the event loop has ended, before the state is dropped: waits for the module's own threads
  // that may still emit events or publish buffers through the shell.
  std::function<void()> join;
  // Run once on the main thread when the main window exists (or, serving without a window, once the page is
  // served): what needs the window, such as the hotkeys and the tray icon.
  std::function<void()> windowReady = nullptr;
};

class ModuleRegistry {
public:
  ModuleRegistry() = default;
  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;
  ~ModuleRegistry() { dropAll(); }

  void add(Module module);
  // Every module's commands, in registration order.
  std::vector<Command> commands() const;
  // The steps that wait for the main window, in registration order.
  void windowReadyAll();
  // The exit steps, in registration order.
  void stopAll();
  // Last to first: the stop step, the join step, then the state. The registry is empty afterwards.
  void dropAll();

private:
  std::vector<Module> modules_;
};

} // namespace vp
