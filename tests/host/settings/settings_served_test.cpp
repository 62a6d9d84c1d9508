// The settings commands through the real host and its command channel.
#include "host_client.h"
#include "support.h"

#include <gtest/gtest.h>

namespace vp::test {
namespace {

// {"patch": {"n": {"n": ... {}}}} with the patch nested `levels` deep, as text.
std::string nestedArgs(std::size_t levels) {
  // `levels` must be at least 1, since `levels - 1` would wrap at 0. For 3 the loop adds two
  // openings and the result is {"patch":{"n":{"n":{}}}}.
  std::string text = "{\"patch\":";
  for (std::size_t i = 1; i < levels; ++i)
    text += "{\"n\":";
  text += "{}";
  text.append(levels - 1, '}');
  return text + "}";
}

TEST(SettingsServed, PatchesNestedTooDeepAreRefusedAndTheHostKeepsServing) {
  TempDir home;
  ServedHost host(HOST_PROGRAM, home.path());
  ASSERT_EQ(host.error(), "");
  ChannelClient page;
  auto opened = page.open(host.info());
  ASSERT_FALSE(opened) << *opened;
  // Leaves a known document behind: its returned value is what settings_get must still give after
  // each refusal.
  Json before = page.call("settings_set", {{"patch", {{"ui", {{"nota", "antes"}}}}}});
  ASSERT_EQ(before["ok"], true);

  for (std::size_t levels : {30'000u, 100'000u}) {
    // Sent as raw text, so the test itself never builds a value nested this deep.
    Json refused = page.answer(page.sendText("settings_set", nestedArgs(levels)));
    ASSERT_TRUE(refused.is_object()) << levels << " levels: no answer";
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "configurações aninhadas demais: o máximo é 32 níveis");
    Json now = page.call("settings_get", Json::object());
    ASSERT_EQ(now["ok"], true) << levels << " levels: the host stopped serving";
    EXPECT_EQ(now["value"], before["value"]);
  }
  // A wait of zero only looks at the process: false means it has not ended.
  EXPECT_FALSE(host.process().wait(std::chrono::milliseconds(0)));
}

} // namespace
} // namespace vp::test
