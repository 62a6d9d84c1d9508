// The argument decoder as every command handler uses it.
#include "command.h"

#include <gtest/gtest.h>

namespace vp {
namespace {

// Wraps the given arguments in a request named `teste`, the command name that the expected failure
// texts repeat.
Request call(Json args) {
  return Request{.name = "teste", .args = std::move(args), .body = std::nullopt, .headers = {}};
}

// Turns a decoder's recorded failure into its text, or an empty string when nothing has failed, so
// a table can write "" for an accepted value.
std::string failureOf(const Args& args) {
  return args.failure() ? args.failure()->error() : std::string();
}

TEST(Args, IntegersAreWholeNumbersFromZeroTo32Bits) {
  // Out of range, fractional, wrongly typed and null values share this one text; a null `n` counts
  // as invalid, not as missing.
  const std::string BAD =
      "argumento `n` inválido no comando `teste`: esperado um número inteiro de 0 a 4294967295";
  struct Case {
    Json n;
    std::uint32_t value;
    std::string failure;
  };
  // The limit is 4294967295, in integer or floating form; one more is rejected. 30.0 passes
  // because it is whole, and -0.0 because it equals zero.
  const std::vector<Case> cases = {
      {0, 0, ""},
      {30, 30, ""},
      {30.0, 30, ""},
      {4294967295u, 4294967295u, ""},
      {4294967295.0, 4294967295u, ""},
      {4294967296u, 0, BAD},
      {-1, 0, BAD},
      {-0.0, 0, ""},
      {29.5, 0, BAD},
      {"30", 0, BAD},
      {nullptr, 0, BAD},
  };
  for (const auto& c : cases) {
    // A new decoder for each case, since a recorded failure would spoil the reads that follow.
    Request r = call({{"n", c.n}});
    Args args(r);
    EXPECT_EQ(args.integer("n"), c.value) << c.n.dump();
    // A rejected value also reads as 0, so only this text tells it from a real 0.
    EXPECT_EQ(failureOf(args), c.failure) << c.n.dump();
  }
}

TEST(Args, TheFirstFailureWinsAndLaterReadsGiveDefaults) {
  // Only `a` may be reported: `t` has the wrong type and `falta` is absent, yet neither replaces
  // the first failure.
  Request r = call({{"a", -3}, {"b", 7}, {"t", 5}});
  Args args(r);
  EXPECT_EQ(args.integer("a"), 0u);
  EXPECT_EQ(args.integer("b"), 0u); // valid, but read after the failure
  EXPECT_EQ(args.text("t"), "");
  EXPECT_EQ(args.text("falta"), "");
  EXPECT_EQ(failureOf(args),
            "argumento `a` inválido no comando `teste`: esperado um número inteiro de 0 a 4294967295");
}

TEST(Args, MissingArgumentsAndArgumentsThatAreNotNamed) {
  {
    // `a` reads well, so the failure belongs to the second read.
    Request r = call({{"a", 1}});
    Args args(r);
    args.integer("a");
    args.boolean("ligado");
    EXPECT_EQ(failureOf(args), "falta o argumento `ligado` no comando `teste`");
  }
  for (Json notNamed : {Json(nullptr), Json::array({1}), Json(3)}) {
    Request r = call(notNamed);
    Args args(r);
    args.text("x");
    EXPECT_EQ(failureOf(args), "o comando `teste` precisa de argumentos nomeados") << notNamed.dump();
  }
}

TEST(Args, EachKindChecksItsType) {
  struct Case {
    std::function<void(Args&)> read;
    Json value;
    std::string expected; // empty when the value is accepted
  };
  // Nothing is converted between kinds: 1 is no text, "2" no number and 0 no boolean. Null passes
  // only through the optional reader here.
  const std::vector<Case> cases = {
      {[](Args& a) { a.text("v"); }, "ok", ""},
      {[](Args& a) { a.text("v"); }, 1, "um texto"},
      {[](Args& a) { a.number("v"); }, -2.5, ""},
      {[](Args& a) { a.number("v"); }, "2", "um número"},
      {[](Args& a) { a.boolean("v"); }, false, ""},
      {[](Args& a) { a.boolean("v"); }, 0, "verdadeiro ou falso"},
      {[](Args& a) { a.object("v"); }, Json::object(), ""},
      {[](Args& a) { a.object("v"); }, Json::array(), "um objeto"},
      {[](Args& a) { a.optionalObject("v"); }, nullptr, ""},
      {[](Args& a) { a.optionalObject("v"); }, "x", "um objeto ou nulo"},
  };
  for (const auto& c : cases) {
    Request r = call({{"v", c.value}});
    Args args(r);
    c.read(args);
    EXPECT_EQ(failureOf(args),
              c.expected.empty() ? "" : "argumento `v` inválido no comando `teste`: esperado " + c.expected)
        << c.value.dump();
  }
}

} // namespace
} // namespace vp
