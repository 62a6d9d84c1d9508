// The settings commands: decode the arguments, call the store, answer.
#include "settings.h"

#include <atomic>

namespace vp {

std::vector<Command> settingsCommands(std::shared_ptr<SettingsStore> store,
                                      std::shared_ptr<platform::FolderPicker> picker) {
  std::vector<Command> commands;
  commands.push_back({"settings_get", CommandThread::Main,
                      [store](const Request&) { return CommandResult::value(store->get()); }});
  commands.push_back({"settings_set", CommandThread::Main, [store](const Request& request) {
                        // Before the patch is copied: a copy recurses as deep as the value nests.
                        if (nestsDeeperThan(request.args, SETTINGS_MAX_DEPTH + 1))
                          return CommandResult::reject(std::string(SETTINGS_TOO_DEEP));
                        Args args(request);
                        Json patch = args.object("patch");
                        if (args.failure())
                          return *args.failure();
                        auto saved = store->set(patch);
                        if (auto* error = std::get_if<std::string>(&saved))
                          return CommandResult::reject(*error);
                        return CommandResult::value(std::get<Json>(std::move(saved)));
                      }});
  // One folder dialog at a time: an open one holds an async worker until the user answers, and those
  // workers also close recordings. A request while one is open answers as if cancelled.
  auto dialogOpen = std::make_shared<std::atomic<bool>>(false);
  commands.push_back(
      {"settings_pick_folder", CommandThread::Async, [store, picker, dialogOpen](const Request&) {
         if (dialogOpen->exchange(true))
           return CommandResult::unit();
         struct Closed {
           std::atomic<bool>& flag;
           ~Closed() { flag.store(false); }
         } closed{*dialogOpen};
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
