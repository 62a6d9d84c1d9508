// The virtual camera's commands: decode the arguments, call Vcam, answer.
#include "platform/machine.h"
#include "vcam.h"

namespace vp {

std::vector<Command> vcamCommands(std::shared_ptr<Vcam> vcam) {
  return {
      {"vcam_start", CommandThread::Async,
       [vcam](const Request& request) {
         Args args(request);
         std::uint32_t width = args.integer("width");
         std::uint32_t height = args.integer("height");
         double fps = args.number("fps");
         if (args.failure())
           return *args.failure();
         return CommandResult::value(vcam->start(width, height, static_cast<float>(fps)));
       }},
      {"vcam_commit", CommandThread::Main,
       [vcam](const Request&) {
         switch (vcam->commit()) {
         case Vcam::Commit::Queued:
           return CommandResult::value(true);
         case Vcam::Commit::Dropped:
           return CommandResult::value(false);
         case Vcam::Commit::Stopped:
           break;
         }
         return CommandResult::reject(VCAM_STOPPED);
       }},
      {"vcam_stop", CommandThread::Main,
       [vcam](const Request&) {
         vcam->stop();
         return CommandResult::unit();
       }},
      {"vcam_info", CommandThread::Main,
       [vcam](const Request&) {
         return CommandResult::value(Json{{"velkoInstalled", vcam->info()}});
       }},
      {"vcam_install", CommandThread::Main,
       [vcam](const Request&) { return CommandResult::value(vcam->install()); }},
  };
}

Module vcamModule(const ModuleContext& context) {
  Vcam::Options options;
  options.executableFolder = platform::executableFolder();
  options.developmentInstallerFolder = VP_CAMERA_INSTALLER_FOLDER;
  options.launcher = platform::makeProcessLauncher();
  auto vcam = std::make_shared<Vcam>(context.buffers, std::move(options));
  return Module{
      .name = "vcam",
      .state = vcam,
      .commands = vcamCommands(vcam),
      .stop = [vcam] { vcam->stop(); },
      // The stop closed the queue: the worker deletes the camera (its readers see the sender gone) and
      // unloads the library, which takes a beat or two; the process does not wait longer than this for it.
      .join = [vcam] { vcam->waitForWorkers(std::chrono::seconds(2)); },
  };
}

} // namespace vp
