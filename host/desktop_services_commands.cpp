// The desktop commands: decode the arguments, call Desktop, answer.
#include "desktop_services.h"

namespace vp {
namespace {

// `bounds` of cursor_track: an object with numbers x, y, w, h, or an array of four numbers in that order;
// null or absent clear the rectangle.
std::variant<std::optional<CursorBounds>, CommandResult> decodeBounds(const Request& request) {
  // A binary call carries null args, so the lookup below would have no object to search. Args
  // supplies the shell's own rejection text; the dereference relies on optionalObject failing for
  // args of this kind.
  if (!request.args.is_object()) {
    Args args(request);
    args.optionalObject("bounds");
    return *args.failure();
  }
  auto it = request.args.find("bounds");
  // This success value holds an empty rectangle, which differs from a rejection: track() receives
  // nullopt and the reports end.
  if (it == request.args.end() || it->is_null())
    return std::optional<CursorBounds>();
  std::array<double, 4> v{};
  bool good = false;
  if (it->is_array() && it->size() == 4) {
    good = true;
    // Once one element is not a number, good stays false and get is not called again: [10, "a", 5,
    // 5] leaves 10, 0, 0, 0 and is rejected below.
    for (std::size_t i = 0; i < 4; ++i) {
      good = good && (*it)[i].is_number();
      v[i] = good ? (*it)[i].get<double>() : 0;
    }
  } else if (it->is_object()) {
    good = true;
    const char* names[] = {"x", "y", "w", "h"};
    for (std::size_t i = 0; i < 4; ++i) {
      auto member = it->find(names[i]);
      // The end test must precede is_number, since a missing member has no value to inspect. Other
      // members are ignored, and a zero w or h is accepted; cursorPayload then reports the pointer
      // as outside.
      good = good && member != it->end() && member->is_number();
      v[i] = good ? member->get<double>() : 0;
    }
  }
  if (!good)
    return CommandResult::reject("argumento `bounds` inválido no comando `" + request.name +
                                 "`: esperado um objeto com os números x, y, w e h, uma lista de quatro "
                                 "números ou nulo");
  return std::optional<CursorBounds>(CursorBounds{v[0], v[1], v[2], v[3]});
}

} // namespace

std::vector<Command> desktopCommands(std::shared_ptr<Desktop> desktop) {
  return {
      {"monitors", CommandThread::Main,
       [desktop](const Request&) { return CommandResult::value(desktop->monitors()); }},
      {"hide_from_capture", CommandThread::Main,
       [desktop](const Request& request) {
         Args args(request);
         bool on = args.boolean("on");
         if (args.failure())
           return *args.failure();
         // A returned text means failure; an empty optional means the change was made.
         if (auto error = desktop->hideFromCapture(on))
           return CommandResult::reject(*error);
         return CommandResult::unit();
       }},
      {"cursor_track", CommandThread::Main,
       [desktop](const Request& request) {
         auto bounds = decodeBounds(request);
         if (auto* failure = std::get_if<CommandResult>(&bounds))
           return *failure;
         // Only the stored rectangle changes here. The cursor thread reads it at its next 33 ms
         // wake-up, so this handler does not wait for a report.
         desktop->cursor().track(std::get<std::optional<CursorBounds>>(bounds));
         return CommandResult::unit();
       }},
      {"bandeja_dica", CommandThread::Main,
       [desktop](const Request& request) {
         Args args(request);
         std::string texto = args.text("texto");
         if (args.failure())
           return *args.failure();
         desktop->bandejaDica(texto);
         return CommandResult::unit();
       }},
  };
}

Module desktopModule(const ModuleContext& context) {
  // Desktop keeps a reference to the events, so they must outlive it. Commands that arrive before
  // windowReady are harmless: cursor_track stores its rectangle for later, and bandeja_dica does
  // nothing without a tray icon.
  auto desktop = std::make_shared<Desktop>(context.events, sessionDesktop());
  return Module{
      .name = "desktop",
      .state = desktop,
      .commands = desktopCommands(desktop),
      .stop = nullptr,
      // The hotkeys' and the cursor's threads emit events until they are joined here.
      .join = [desktop] { desktop->stop(); },
      .windowReady = [desktop] { desktop->start(); },
  };
}

} // namespace vp
