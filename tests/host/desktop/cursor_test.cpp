// Cursor tracking and the monitor list: the "cursor" event's numbers, the thread's rate and its stop, and one
// coordinate system shared by the monitors, the capture list and the cursor.
#include "session.h"
#include "stand_ins.h"
#include "tela.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace vp::test {
namespace {

TEST(CursorPayload, PositionRelativeToTheRectangle) {
  const Json null = nullptr;
  struct Case {
    platform::PointerPosition pointer;
    CursorBounds bounds;
    Json x, y;
    bool inside;
  } cases[] = {
      {{150, 100}, {100, 50, 200, 100}, 0.25, 0.5, true},
      {{100, 50}, {100, 50, 200, 100}, 0.0, 0.0, true},     // top-left corner
      {{300, 150}, {100, 50, 200, 100}, 1.0, 1.0, true},    // right and bottom edges are inside
      {{301, 100}, {100, 50, 200, 100}, 1.005, 0.5, false}, // one pixel past the right edge
      {{50, 100}, {100, 50, 200, 100}, -0.25, 0.5, false},
      {{150, 100}, {100, 50, 0, 100}, null, 0.5, false}, // no width
      {{100, 100}, {100, 50, 0, 0}, null, null, false},  // 0 / 0
  };
  for (const Case& c : cases) {
    Json got = cursorPayload(c.pointer, c.bounds);
    EXPECT_EQ(got["inside"], c.inside) << got;
    for (const char* axis : {"x", "y"}) {
      const Json& want = std::string(axis) == "x" ? c.x : c.y;
      if (want.is_null())
        EXPECT_TRUE(got[axis].is_null()) << got;
      else
        EXPECT_NEAR(got[axis].get<double>(), want.get<double>(), 1e-9) << got;
    }
  }
}

CommandResult call(const std::vector<Command>& commands, const std::string& name, Json args) {
  for (const Command& c : commands)
    if (c.name == name)
      return c.handler(Request{.name = name, .args = std::move(args), .body = {}, .headers = {}});
  return unknownCommand(name);
}

class CursorTracking : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(session.display().empty());
    desktop = std::make_shared<vp::Desktop>(events, partsFor(session.display()));
    commands = desktopCommands(desktop);
    desktop->start();
  }
  Session session{1600, 600, false};
  CollectedEvents events;
  std::shared_ptr<vp::Desktop> desktop;
  std::vector<Command> commands;
};

TEST_F(CursorTracking, ReportsAboutThirtyTimesASecondUntilClearedThenStopsWithinAPeriod) {
  session.desktop().warpPointer(400, 300);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(events.of("cursor").empty()) << "nothing is tracked before cursor_track";

  ASSERT_TRUE(
      call(commands, "cursor_track", {{"bounds", {{"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}}}}).ok());
  auto first = events.waitFor("cursor", 1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], (Json{{"inside", true}, {"x", 0.5}, {"y", 0.5}}));
  // The events keep coming while the mouse stands still: about 30 a second (a loose band for a busy machine).
  std::size_t before = events.of("cursor").size();
  std::this_thread::sleep_for(1s);
  std::size_t perSecond = events.of("cursor").size() - before;
  EXPECT_GE(perSecond, 15u);
  EXPECT_LE(perSecond, 36u);

  ASSERT_TRUE(call(commands, "cursor_track", {{"bounds", nullptr}}).ok());
  std::this_thread::sleep_for(40ms);
  std::size_t stopped = events.of("cursor").size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events.of("cursor").size(), stopped);
}

TEST_F(CursorTracking, ZeroWidthGivesNullXAndTheRightEdgeIsInside) {
  session.desktop().warpPointer(800, 300);
  ASSERT_TRUE(call(commands, "cursor_track", {{"bounds", Json::array({0, 0, 0, 600})}}).ok());
  auto got = events.waitFor("cursor", 1);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got[0]["x"].is_null());
  EXPECT_EQ(got[0]["y"], 0.5);
  EXPECT_EQ(got[0]["inside"], false);

  // The pointer exactly on the rectangle's right edge.
  ASSERT_TRUE(call(commands, "cursor_track", {{"bounds", Json::array({400, 0, 400, 600})}}).ok());
  auto edge = events.waitFor("cursor", got.size() + 3);
  ASSERT_GE(edge.size(), got.size() + 3);
  EXPECT_EQ(edge.back(), (Json{{"inside", true}, {"x", 1.0}, {"y", 0.5}}));

  // Absent clears as null does.
  ASSERT_TRUE(call(commands, "cursor_track", Json::object()).ok());
  std::this_thread::sleep_for(40ms);
  std::size_t stopped = events.of("cursor").size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events.of("cursor").size(), stopped);
}

TEST_F(CursorTracking, BoundsThatAreNoRectangleAreRejectedByTheArgumentCheck) {
  for (const Json& bad : {Json::array({1, 2, 3}), Json::array({1, 2, 3, "4"}),
                          Json{{"x", 1}, {"y", 2}, {"w", 3}}, Json("0,0,10,10"), Json(true)}) {
    CommandResult r = call(commands, "cursor_track", {{"bounds", bad}});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().rfind("argumento `bounds` inválido no comando `cursor_track`", 0), 0u) << r.error();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(events.of("cursor").empty());
}

TEST(Monitors, AMonitorLeftOfThePrimaryAgreesWithTheCaptureListAndTheCursor) {
  // One wide framebuffer split into two RandR monitors: the primary on the right, another on its left.
  Session session(1600, 600, false);
  ASSERT_FALSE(session.display().empty());
  session.desktop().setMonitors({{800, 0, 800, 600}, {0, 0, 800, 600}});
  CollectedEvents events;
  auto desktop = std::make_shared<vp::Desktop>(events, partsFor(session.display()));
  auto commands = desktopCommands(desktop);
  desktop->start();

  CommandResult listed = call(commands, "monitors", Json::object());
  ASSERT_TRUE(listed.ok());
  const Json& monitors = listed.json();
  ASSERT_EQ(monitors.size(), 2u) << monitors;
  Json left, primary;
  for (const Json& m : monitors)
    (m["primary"] == true ? primary : left) = m;
  EXPECT_EQ(primary,
            (Json{{"h", 600}, {"name", "VP-TESTE-1"}, {"primary", true}, {"w", 800}, {"x", 800}, {"y", 0}}));
  EXPECT_EQ(left,
            (Json{{"h", 600}, {"name", "VP-TESTE-2"}, {"primary", false}, {"w", 800}, {"x", 0}, {"y", 0}}));

  // The capture list gives the same rectangles, in the same order.
  RecordingEvents telaEvents;
  MirrorBuffers buffers;
  Tela tela(telaEvents, buffers, platform::makeCapturePlatform(session.display()));
  Json screens = tela.listar("screen", false);
  ASSERT_EQ(screens.size(), monitors.size());
  for (std::size_t i = 0; i < screens.size(); ++i)
    EXPECT_EQ(screens[i]["bounds"], (Json{{"h", monitors[i]["h"]},
                                          {"w", monitors[i]["w"]},
                                          {"x", monitors[i]["x"]},
                                          {"y", monitors[i]["y"]}}));

  // The cursor in the left monitor, tracked against the bounds the capture list gave for it.
  session.desktop().warpPointer(100, 450);
  Json leftBounds;
  for (const Json& s : screens)
    if (s["bounds"]["x"] == 0)
      leftBounds = s["bounds"];
  ASSERT_TRUE(call(commands, "cursor_track", {{"bounds", leftBounds}}).ok());
  auto got = events.waitFor("cursor", 1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], (Json{{"inside", true}, {"x", 0.125}, {"y", 0.75}}));
  // Against the primary it lies to its left.
  ASSERT_TRUE(call(commands, "cursor_track", {{"bounds", Json::array({800, 0, 800, 600})}}).ok());
  auto next = events.waitFor("cursor", got.size() + 3);
  EXPECT_EQ(next.back(), (Json{{"inside", false}, {"x", -0.875}, {"y", 0.75}}));
}

} // namespace
} // namespace vp::test
