// The update commands: call Atualizacao, answer with its status object or its text.
#include "app_data.h"
#include "atualizacao.h"
#include "platform/machine.h"

namespace vp {

// Each handler holds its own shared_ptr, which keeps the object alive while a command still runs.
// procurar and instalar block on the network, so both commands are marked Async.
std::vector<Command> atualizacaoCommands(std::shared_ptr<Atualizacao> atualizacao) {
  return {
      {"atualizacao_procurar", CommandThread::Async,
       [atualizacao](const Request&) {
         auto checked = atualizacao->procurar();
         if (auto* error = std::get_if<std::string>(&checked))
           return CommandResult::reject(*error);
         return CommandResult::value(statusJson(std::get<UpdateStatus>(checked)));
       }},
      {"atualizacao_instalar", CommandThread::Async,
       [atualizacao](const Request&) {
         if (auto error = atualizacao->instalar())
           return CommandResult::reject(*error);
         return CommandResult::unit();
       }},
  };
}

// An unknown executable folder becomes an empty path, which installedCopy takes for a portable
// copy, so such a program never installs an update. The commands, the module state and the stop
// hook share one Atualizacao, so stop reaches a download that a command started.
Module atualizacaoModule(const ModuleContext& context, const UpdateConfig& config) {
  auto folder = platform::executableFolder();
  auto atualizacao = std::make_shared<Atualizacao>(
      config, context.events, installedCopy(folder.value_or(std::filesystem::path())), context.endProgram);
  return Module{
      .name = "atualizacao",
      .state = atualizacao,
      .commands = atualizacaoCommands(atualizacao),
      .stop = [atualizacao] { atualizacao->stop(); },
      .join = nullptr,
  };
}

} // namespace vp
