// The module registry: commands in registration order, exit steps in registration order, states dropped in
// reverse order after their stop and join steps.
#include "module.h"

#include <gtest/gtest.h>

namespace vp {
namespace {

// The log shared by the modules of one test. They keep references to it, so it is declared before
// the registry and outlives it.
struct Trace {
  std::vector<std::string> steps;
};

// The state logs its own destruction. Both the module and its command handler hold a share of it,
// so "dropped" appears only once both have let go.
Module traced(const std::string& name, Trace& trace) {
  struct State {
    State(Trace& t, std::string n) : trace(t), name(std::move(n)) {}
    ~State() { trace.steps.push_back(name + " dropped"); }
    Trace& trace;
    std::string name;
  };
  auto state = std::make_shared<State>(trace, name);
  // The steps copy the name because the caller's string may be a temporary, but refer to the trace
  // so that all write to one log.
  return Module{
      .name = name,
      .state = state,
      .commands = {Command{name + "_comando", CommandThread::Main,
                           [state](const Request&) { return CommandResult::unit(); }}},
      .stop = [&trace, name] { trace.steps.push_back(name + " stop"); },
      .join = [&trace, name] { trace.steps.push_back(name + " join"); },
  };
}

TEST(ModuleRegistry, StopsInOrderAndDropsInReverse) {
  Trace trace;
  {
    ModuleRegistry modules;
    modules.add(traced("media", trace));
    modules.add(traced("tela", trace));
    // A module with no state, commands or steps must pass through every phase without adding a
    // name or a log entry.
    modules.add(Module{.name = "quieto", .state = nullptr, .commands = {}, .stop = nullptr, .join = nullptr});

    std::vector<std::string> names;
    for (const auto& c : modules.commands())
      names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"media_comando", "tela_comando"}));

    // This runs the stop steps alone; joining and dropping wait for dropAll.
    modules.stopAll();
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"media stop", "tela stop"}));
    trace.steps.clear();
    // Stop runs a second time here, so a stop step must tolerate being repeated. Each module
    // finishes stop, join and drop before the one registered ahead of it begins.
    modules.dropAll();
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"tela stop", "tela join", "tela dropped", "media stop",
                                                     "media join", "media dropped"}));
    // Emptied so that the check after the scope sees only what the registry's destructor adds.
    trace.steps.clear();
  }
  // Dropped once: the registry's own end finds nothing left.
  EXPECT_TRUE(trace.steps.empty());
}

TEST(ModuleRegistry, TheRegistrysEndDropsWhatIsLeft) {
  Trace trace;
  {
    // No explicit stop or drop: leaving the scope must run the whole sequence, last module first.
    ModuleRegistry modules;
    modules.add(traced("a", trace));
    modules.add(traced("b", trace));
  }
  EXPECT_EQ(trace.steps,
            (std::vector<std::string>{"b stop", "b join", "b dropped", "a stop", "a join", "a dropped"}));
}

TEST(ModuleRegistry, WindowReadyStepsRunInRegistrationOrder) {
  Trace trace;
  ModuleRegistry modules;
  for (const char* name : {"media", "desktop", "tela"}) {
    Module m = traced(name, trace);
    // `tela` keeps the step unset and must be skipped, leaving no gap or error between the others.
    if (std::string(name) != "tela")
      m.windowReady = [&trace, n = std::string(name)] { trace.steps.push_back(n + " ready"); };
    modules.add(std::move(m));
  }
  modules.windowReadyAll();
  EXPECT_EQ(trace.steps, (std::vector<std::string>{"media ready", "desktop ready"}));
  modules.dropAll();
}

} // namespace
} // namespace vp
