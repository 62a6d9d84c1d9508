#pragma once
// Native screen and window capture: the list of capturable monitors and windows with their thumbnails, and
// the one capture session that writes NV12 frames into the shared buffer tagged `tela`.
#include "command.h"
#include "json.h"
#include "module.h"
#include "platform/capture.h"
#include "services.h"
#include "tela_frame.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vp {

// The id of a capture source split into its kind and handle; nullopt when it is not a valid id.
struct SourceId {
  std::string kind;
  std::int64_t handle = 0;
};
std::optional<SourceId> parseSourceId(const std::string& id);

class Tela {
public:
  Tela(Events& events, SharedBuffers& buffers,
       std::shared_ptr<platform::CapturePlatform> platform = platform::makeCapturePlatform());
  Tela(const Tela&) = delete;
  Tela& operator=(const Tela&) = delete;
  ~Tela();

  // The capture sources: monitors when tipo is exactly "screen", windows otherwise. Never fails; safe to
  // call from several threads at once.
  Json listar(const std::string& tipo, bool miniaturas);

  // Starts capturing the source; the slot capacity C, or the text to reject with.
  std::variant<std::uint64_t, std::string> iniciar(const std::string& id, std::uint32_t largura,
                                                   std::uint32_t altura, std::uint32_t fps, bool cursor);

  // The size the page draws the running capture's picture at: later frames fit it instead of the output
  // size they were started with, never larger. Nothing when no capture runs.
  void tamanho(std::uint32_t largura, std::uint32_t altura);

  // Stops the current capture, if any, without any "tela:fim".
  void parar();

private:
  struct Session;

  Events& events_;
  SharedBuffers& buffers_;
  std::shared_ptr<platform::CapturePlatform> platform_;
  std::mutex lock_;
  std::unique_ptr<Session> session_;
};

// tela_listar (async), tela_iniciar, tela_tamanho and tela_parar (main thread).
std::vector<Command> telaCommands(std::shared_ptr<Tela> tela);
// The capture module: the capture stops at exit (its thread is joined by the stop).
Module telaModule(const ModuleContext& context);

} // namespace vp
