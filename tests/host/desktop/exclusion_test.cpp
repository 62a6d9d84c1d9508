// Keeping the studio out of captures: while it is on, the host's own capture of the screen shows the studio's
// windows black, and only where they can be seen.
#include "session.h"

// Before Xlib, whose macros (None, Bool) clash with GoogleTest's names.
#include "stand_ins.h"
#include "tela.h"
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace vp::test {
namespace {

// By the BT.709 luma weights these come to about 47, 66, 152 and 0, so a tolerance of a few steps
// cannot take one colour for another.
constexpr Rgb DESK{20, 40, 200}, STUDIO{200, 30, 30}, COVER{30, 200, 30}, BLACK{0, 0, 0};

// Compares in YUV, the form in which the frame gives its pixels, and lets each component be off by
// 4 for rounding on the way through the capture.
bool near(const Frame& f, int x, int y, Rgb colour) {
  Yuv want = bt709Full(colour);
  return std::abs(f.y(x, y) - want.y) <= 4 && std::abs(f.u(x, y) - want.u) <= 4 &&
         std::abs(f.v(x, y) - want.v) <= 4;
}

// Goes through the command table by name, as a request would, instead of calling the service
// directly. The shared_ptr has a deleter that does nothing because the desktop lives on the test's
// stack. It must outlive the call, which runs inside the loop while the table still exists.
CommandResult hide(vp::Desktop& desktop, bool on) {
  for (const Command& c : desktopCommands(std::shared_ptr<vp::Desktop>(&desktop, [](vp::Desktop*) {})))
    if (c.name == "hide_from_capture")
      return c.handler(Request{.name = c.name, .args = {{"on", on}}, .body = {}, .headers = {}});
  return unknownCommand("hide_from_capture");
}

struct Point {
  int x, y;
  Rgb colour;
};

// Waits for a captured frame in which every point shows its colour.
bool frameShows(MirrorBuffer& buffer, const std::vector<Point>& points) {
  // All points have to match in one and the same frame, so a frame caught halfway through a change
  // does not count. The deadline is only checked between frames, so a failure can take about half
  // a second longer than the 5 s.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto f = buffer.waitFrame(1, 500ms)) {
      bool all = true;
      for (const Point& p : points)
        all = all && near(*f, p.x, p.y, p.colour);
      if (all)
        return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(CaptureExclusion, TheStudiosVisiblePartTurnsBlackInTheScreenCaptureWhileOn) {
  // Without a window manager the windows stay at exactly the coordinates asked for and stack in
  // the order they are made, which the fixed points below depend on.
  Session session(800, 600, false);
  ASSERT_FALSE(session.display().empty());
  test::Desktop& desk = session.desktop();
  desk.make({.title = "Mesa", .x = 0, .y = 0, .w = 800, .h = 600, .colour = DESK});
  // The studio belongs to this process, as the browser the host starts does; another program's window lies
  // over its right part.
  desk.make({.title = "Vandrel Pradnel",
             .x = 100,
             .y = 100,
             .w = 300,
             .h = 200,
             .colour = STUDIO,
             .pid = static_cast<long>(getpid())});
  // Covers x 300 to 499 and y 150 to 249, while the studio spans x 100 to 399 and y 100 to 299, so
  // the two overlap in x 300 to 399, y 150 to 249.
  desk.make({.title = "Outro programa", .x = 300, .y = 150, .w = 200, .h = 100, .colour = COVER});

  CollectedEvents events;
  vp::Desktop desktop(events, partsFor(session.display()));
  RecordingEvents telaEvents;
  MirrorBuffers buffers;
  // The capture gets a platform object of its own, so it shares nothing with the desktop services
  // except the X display, and the exclusion has to reach it that way.
  Tela tela(telaEvents, buffers, platform::makeCapturePlatform(session.display()));
  auto handles = desk.monitorHandles();
  ASSERT_FALSE(handles.empty());
  // Asked for at the size of the screen, so a point in the frame is the same point on the screen.
  auto started = tela.iniciar("screen:" + std::to_string(handles[0]), 800, 600, 20, false);
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(started));
  MirrorBuffer& buffer = *buffers.last();

  // The point belowCover lies under the other window's bottom edge at y 250 but still inside the
  // studio, so the studio is visible there.
  const Point outside{50, 50, DESK}, cover{350, 200, COVER}, belowCover{350, 280, STUDIO};
  // Shows the real colours first; otherwise black further down could not be put down to the
  // switch.
  EXPECT_TRUE(frameShows(buffer, {{150, 150, STUDIO}, outside, cover, belowCover}));

  CommandResult on = hide(desktop, true);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(on.json().is_null());
  // The point (104, 296) is just inside the bottom left corner, while (98, 150) and (402, 120) lie
  // just outside the left and right edges, so the black must fill the window and not spill over.
  // The cover point is inside the studio's rectangle and must still keep its own colour.
  EXPECT_TRUE(frameShows(buffer, {{150, 150, BLACK},
                                  {350, 280, BLACK},
                                  {104, 296, BLACK},
                                  outside,
                                  cover,
                                  {98, 150, DESK},
                                  {402, 120, DESK}}));

  // The source list's thumbnail of the screen shows it black too.
  Json screens = tela.listar("screen", true);
  ASSERT_FALSE(screens.empty());
  Decoded thumb = decodeThumb(screens[0]["thumb"].get<std::string>());
  ASSERT_GT(thumb.width, 0);
  // The thumbnail holds the screen scaled and centred.
  const double scale = std::min(thumb.width / 800.0, thumb.height / 600.0);
  // Maps screen point (150, 150) into the thumbnail. For one of 320 × 180 the scale is min(0.4,
  // 0.3) = 0.3, the picture is 240 wide with a margin of 40 on each side, and the point lands on
  // (85, 45).
  Rgb inThumb = thumb.at(static_cast<int>((thumb.width - 800 * scale) / 2 + 150 * scale),
                         static_cast<int>((thumb.height - 600 * scale) / 2 + 150 * scale));
  // Leaves room for image compression; the studio's and the desk's colours both add up to 260.
  EXPECT_LT(inThumb.r + inThumb.g + inThumb.b, 40);

  ASSERT_TRUE(hide(desktop, false).ok());
  EXPECT_TRUE(frameShows(buffer, {{150, 150, STUDIO}, belowCover, outside, cover}));
  tela.parar();
}

TEST(CaptureExclusion, TheFramedStudioUnderAWindowManagerTurnsBlack) {
  Session session(800, 600, true);
  ASSERT_FALSE(session.display().empty());
  test::Desktop& desk = session.desktop();
  XWin studio = desk.make(
      {.title = "Vandrel Pradnel", .w = 300, .h = 200, .colour = STUDIO, .pid = static_cast<long>(getpid())});
  // Where the window manager put it.
  int x = 0, y = 0;
  // Waits up to about 3 s. The position is translated to root coordinates because a window manager
  // may put the window inside a frame, which would make its own x and y relative to that frame. It
  // is read again on every pass, since the window can move until it is shown.
  for (int i = 0; i < 300; ++i) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(desk.display(), studio, &attrs);
    Window child = 0;
    XTranslateCoordinates(desk.display(), studio, DefaultRootWindow(desk.display()), 0, 0, &x, &y, &child);
    if (attrs.map_state == IsViewable)
      break;
    std::this_thread::sleep_for(10ms);
  }

  CollectedEvents events;
  vp::Desktop desktop(events, partsFor(session.display()));
  RecordingEvents telaEvents;
  MirrorBuffers buffers;
  Tela tela(telaEvents, buffers, platform::makeCapturePlatform(session.display()));
  auto started = tela.iniciar("screen:" + std::to_string(desk.monitorHandles()[0]), 800, 600, 20, false);
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(started));
  MirrorBuffer& buffer = *buffers.last();
  const Point centre{x + 150, y + 100, STUDIO};
  EXPECT_TRUE(frameShows(buffer, {centre}));
  ASSERT_TRUE(hide(desktop, true).ok());
  // Two points near opposite corners of the 300 × 200 area would show a strip left uncovered if
  // the black were shifted by the frame's borders.
  EXPECT_TRUE(
      frameShows(buffer, {{centre.x, centre.y, BLACK}, {x + 2, y + 2, BLACK}, {x + 297, y + 197, BLACK}}));
  tela.parar();
}

TEST(CaptureExclusion, AStudioWindowThatAppearsLaterIsKeptOutToo) {
  // The page asks as soon as it loads, possibly before its window is shown.
  Session session(800, 600, false);
  ASSERT_FALSE(session.display().empty());
  test::Desktop& desk = session.desktop();
  desk.make({.title = "Mesa", .x = 0, .y = 0, .w = 800, .h = 600, .colour = DESK});
  CollectedEvents events;
  vp::Desktop desktop(events, partsFor(session.display()));
  // Must succeed although no studio window exists yet; the state has to be remembered for windows
  // that come later.
  CommandResult on = hide(desktop, true);
  ASSERT_TRUE(on.ok()) << on.error();

  RecordingEvents telaEvents;
  MirrorBuffers buffers;
  Tela tela(telaEvents, buffers, platform::makeCapturePlatform(session.display()));
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(
      tela.iniciar("screen:" + std::to_string(desk.monitorHandles()[0]), 800, 600, 20, false)));
  MirrorBuffer& buffer = *buffers.last();
  // Proves that the capture is running and the spot is free before the window appears there.
  EXPECT_TRUE(frameShows(buffer, {{150, 150, DESK}}));
  // The title is longer than the main window's, but the process is the same, so matching the main
  // title exactly would miss this window.
  desk.make({.title = "Vandrel Pradnel — Projetor",
             .x = 100,
             .y = 100,
             .w = 300,
             .h = 200,
             .colour = STUDIO,
             .pid = static_cast<long>(getpid())});
  EXPECT_TRUE(frameShows(buffer, {{150, 150, BLACK}, {50, 50, DESK}}));

  ASSERT_TRUE(hide(desktop, false).ok());
  EXPECT_TRUE(frameShows(buffer, {{150, 150, STUDIO}}));
  tela.parar();
}

TEST(CaptureExclusion, WithoutADesktopTheCallIsRejectedWithTheSystemsText) {
  CollectedEvents events;
  // No server is expected at this display number. Constructing the services still works, and the
  // failure only comes out as the command's error.
  vp::Desktop desktop(events, partsFor(":987"));
  CommandResult r = hide(desktop, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "não deu para abrir a tela do X :987");
}

} // namespace
} // namespace vp::test
