// The phone camera commands: decode, call Celular, answer with the user's texts.
#include "celular.h"

#include "command.h"
#include "platform/environment.h"

namespace vp {

namespace {

// CelularFailure::NoAddress and CelularFailure::Ports get a fixed sentence for the user, and the
// detail is dropped. The other three leave the switch and hand back error.detail unchanged.
std::string failureText(const CelularError& error) {
  switch (error.failure) {
  case CelularFailure::NoAddress:
    return "Não achei o IP deste PC na rede. O Wi-Fi/cabo de rede está conectado?";
  case CelularFailure::Ports:
    return "Não consegui abrir a porta para o celular (8443–8452 ocupadas).";
  case CelularFailure::Folder:
  case CelularFailure::Certificate:
  case CelularFailure::Password:
    break;
  }
  return error.detail;
}

} // namespace

// Each lambda copies the shared_ptr, so the Celular stays alive for as long as a command that uses
// it exists.
std::vector<Command> celularCommands(std::shared_ptr<Celular> celular) {
  return {
      {"celular_start", CommandThread::Main,
       [celular](const Request&) {
         auto started = celular->start();
         if (auto* error = std::get_if<CelularError>(&started))
           return CommandResult::reject(failureText(*error));
         const auto& answer = std::get<CelularStart>(started);
         return CommandResult::value(
             Json{{"ip", answer.ip}, {"port", answer.port}, {"qr", answer.qr}, {"url", answer.url}});
       }},
      {"celular_send", CommandThread::Main,
       [celular](const Request& request) {
         Args args(request);
         std::string msg = args.text("msg");
         // A missing or non-text `msg` leaves an empty string and a recorded failure, so this
         // check must come before send, or the empty string would go out as a message.
         if (args.failure())
           return *args.failure();
         celular->send(std::move(msg));
         return CommandResult::unit();
       }},
  };
}

Module celularModule(const ModuleContext& context) {
  auto env = platform::processEnvironment();
  CelularConfig config;
  config.folder = context.appData / "celular";
  config.hostName = phoneHostName(env.variable("COMPUTERNAME"), env.hostName());
  // The configuration is moved in, so it must be complete by now. The module's state, its commands
  // and its stop function all share this one object.
  auto celular = std::make_shared<Celular>(context.events, std::move(config));
  return Module{
      .name = "celular",
      .state = celular,
      .commands = celularCommands(celular),
      .stop = [celular] { celular->stop(); },
      .join = nullptr,
  };
}

} // namespace vp
