// The settings commands: decode the arguments, call the store, answer.
#include "settings.h"

namespace vp {

std::vector<Command> settingsCommands(std::shared_ptr<SettingsStore> store,
                                      std::shared_ptr<platform::FolderPicker> picker) {
  std::vector<Command> commands;
  commands.push_back({"settings_get", CommandThread::Main,
                      [store](const Request&) { return CommandResult::value(store->get()); }});
  commands.push_back({"settings_set", CommandThread::Main, [store](const Request& request) {
                        Args args(request);
                        Json patch = args.object("patch");
                        if (args.failure())
                          return *args.failure();
                        auto saved = store->set(patch);
                        if (auto* error = std::get_if<std::string>(&saved))
                          return CommandResult::reject(*error);
                        return CommandResult::value(std::get<Json>(std::move(saved)));
                      }});
  commands.push_back({"settings_pick_folder", CommandThread::Async, [store, picker](const Request&) {
                        auto chosen = picker->pick(store->readText({"record", "folder"}));
                        return chosen ? CommandResult::value(*chosen) : CommandResult::unit();
                      }});
  return commands;
}

Module settingsModule(std::shared_ptr<SettingsStore> store, std::shared_ptr<platform::FolderPicker> picker) {
  return Module{
      .name = "settings",
      .state = store,
      .commands = settingsCommands(store, std::move(picker)),
      .stop = nullptr,
      .join = nullptr,
  };
}

} // namespace vp
