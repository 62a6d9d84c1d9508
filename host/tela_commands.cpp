// The capture commands: decode the arguments, call Tela, answer.
#include "tela.h"

namespace vp {

// Each handler that touches the capture holds its own copy of the shared pointer, so the Tela
// lives at least as long as any of these commands. Listing is marked Async while start, resize and
// stop are marked Main; listar is the one documented as callable from several threads at once.
std::vector<Command> telaCommands(std::shared_ptr<Tela> tela) {
  return {
      {"tela_listar", CommandThread::Async,
       [tela](const Request& request) {
         Args args(request);
         std::string tipo = args.text("tipo");
         bool miniaturas = args.boolean("miniaturas");
         // Checked once after all the reads and before Tela is called, so a bad argument never
         // reaches the capture.
         if (args.failure())
           return *args.failure();
         return CommandResult::value(tela->listar(tipo, miniaturas));
       }},
      {"tela_iniciar", CommandThread::Main,
       [tela](const Request& request) {
         Args args(request);
         std::string id = args.text("id");
         std::uint32_t largura = args.integer("largura");
         std::uint32_t altura = args.integer("altura");
         std::uint32_t fps = args.integer("fps");
         bool cursor = args.boolean("cursor");
         if (args.failure())
           return *args.failure();
         auto started = tela->iniciar(id, largura, altura, fps, cursor);
         // The variant holds the rejection text on failure and the slot capacity on success, so
         // the std::get below cannot throw.
         if (auto* error = std::get_if<std::string>(&started))
           return CommandResult::reject(*error);
         return CommandResult::value(Json{{"capacidade", std::get<std::uint64_t>(started)}, {"ok", true}});
       }},
      {"tela_tamanho", CommandThread::Main,
       [tela](const Request& request) {
         Args args(request);
         std::uint32_t largura = args.integer("largura");
         std::uint32_t altura = args.integer("altura");
         if (args.failure())
           return *args.failure();
         // FrameWriter::limit takes a side below 2 as a return to the maximum, so such a size is
         // refused here rather than passed on.
         if (largura < 2 || altura < 2)
           return CommandResult::reject("largura e altura da saída precisam ser de pelo menos 2 pixels");
         tela->tamanho(largura, altura);
         return CommandResult::unit();
       }},
      {"tela_parar", CommandThread::Main,
       [tela](const Request&) {
         tela->parar();
         return CommandResult::unit();
       }},
  };
}

Module telaModule(const ModuleContext& context) {
  // State, commands and stop all share this one instance, so stop ends the very capture that
  // tela_iniciar started.
  auto tela = std::make_shared<Tela>(context.events, context.buffers);
  return Module{
      .name = "tela",
      .state = tela,
      .commands = telaCommands(tela),
      .stop = [tela] { tela->parar(); },
      .join = nullptr,
  };
}

} // namespace vp
