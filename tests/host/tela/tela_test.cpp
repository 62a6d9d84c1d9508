// The capture module against a real X server (Xvfb started by the test), with windows made by the test.
#include "desktop.h"
#include "stand_ins.h"
#include "tela.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace vp {

namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr int SCREEN_W = 1920, SCREEN_H = 1080;

// One server and one connection serve the whole test run, so tests have to leave the desktop empty
// for the next one; TelaTest::TearDown() does that.
class XEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    xvfb = std::make_unique<Xvfb>(SCREEN_W, SCREEN_H);
    ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start";
    desktop = std::make_unique<Desktop>(xvfb->display());
  }
  void TearDown() override {
    // The connection goes first: Desktop's destructor still sends requests and needs a live
    // server.
    desktop.reset();
    xvfb.reset();
  }
  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<Desktop> desktop;
};

// Registered during static initialisation, before the tests run. GoogleTest owns the object and
// deletes it, so this pointer must not be deleted here.
XEnvironment* const X = static_cast<XEnvironment*>(::testing::AddGlobalTestEnvironment(new XEnvironment));

class TelaTest : public ::testing::Test {
protected:
  // The capture stops before its window is destroyed; the other way round it could report the
  // window as closed.
  void TearDown() override {
    tela.parar();
    desk().destroyAll();
    desk().clearStackingList();
    desk().clearMonitors();
  }
  Desktop& desk() { return *X->desktop; }
  std::string windowId(XWin w) { return "window:" + std::to_string(w); }

  RecordingEvents events;
  MirrorBuffers buffers;
  // Declared after events and buffers, so it is destroyed before them; it works with both objects
  // themselves, not copies.
  Tela tela{events, buffers, platform::makeCapturePlatform(X->xvfb->display())};
};

std::vector<std::string> names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list)
    out.push_back(e["name"].get<std::string>());
  return out;
}

// Each window that should be left out breaks one rule, so a wrong list points at the rule. The
// size limit is inclusive: 80 × 60 stays, while 79 × 60 and 80 × 59 go.
TEST_F(TelaTest, ListsOnlyTheWindowsWorthCapturing) {
  // The child gives a live pid that belongs to a child of this process, as a browser process
  // started by the program would. _exit() keeps it from running the test code if pause() returns.
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  XWin main = desk().make({.title = "Apresentação", .x = 10, .y = 20, .w = 300, .h = 200});
  desk().make({.title = "Exata", .x = 400, .y = 30, .w = 80, .h = 60});
  desk().make({.title = "Estreita", .w = 79, .h = 60});
  desk().make({.title = "Baixa", .w = 80, .h = 59});
  desk().make({.title = "Diálogo", .transientFor = main});
  desk().make({.title = "Paleta", .type = "_NET_WM_WINDOW_TYPE_UTILITY"});
  desk().make({.title = "Barra", .type = "_NET_WM_WINDOW_TYPE_TOOLBAR"});
  desk().make({.title = "Doca", .type = "_NET_WM_WINDOW_TYPE_DOCK"});
  desk().make({.title = "Área de trabalho", .type = "_NET_WM_WINDOW_TYPE_DESKTOP"});
  desk().make({.title = "Escondida", .map = false});
  desk().make({.title = "Minimizada", .state = {"_NET_WM_STATE_HIDDEN"}});
  desk().make({.title = ""});
  desk().make({.title = "Do próprio estúdio", .pid = long(getpid())});
  desk().make({.title = "Do navegador do estúdio", .pid = long(child)});
  // A pid alone does not exclude a window: 1 is neither this process nor its child.
  desk().make({.title = "De outro programa", .x = 5, .y = 6, .w = 100, .h = 70, .pid = 1});
  desk().make({.title = "Menu", .overrideRedirect = true});
  desk().make(
      {.title = "Vídeo \xE2\x80\x94 aula 3", .x = 50, .y = 60, .w = 640, .h = 360, .utf8Title = true});

  Json list = tela.listar("window", false);
  // Any tipo other than exactly "screen" lists windows.
  Json again = tela.listar("Screen", false);
  // The child is ended only after both lists are made, so its pid names a running process while
  // they are built. waitpid() then removes the zombie.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  // Topmost first: the last mapped window is on top.
  EXPECT_EQ(names(list),
            (std::vector<std::string>{"Vídeo — aula 3", "De outro programa", "Exata", "Apresentação"}));
  ASSERT_EQ(list.size(), 4u);
  // Comparing the whole object also catches extra or missing keys. Without thumbnails, "thumb" is
  // present but empty.
  EXPECT_EQ(list[3], (Json{{"bounds", {{"h", 200}, {"w", 300}, {"x", 10}, {"y", 20}}},
                           {"id", windowId(main)},
                           {"kind", "window"},
                           {"name", "Apresentação"},
                           {"thumb", ""}}));
  EXPECT_EQ(list[0]["bounds"], (Json{{"h", 360}, {"w", 640}, {"x", 50}, {"y", 60}}));
  EXPECT_EQ(list[2]["bounds"], (Json{{"h", 60}, {"w", 80}, {"x", 400}, {"y", 30}}));
  EXPECT_EQ(again, list);
}

// With a stacking list on the root window, that list decides both the order and the membership:
// the third window is mapped and large enough, yet stays out because the list does not name it.
TEST_F(TelaTest, FollowsTheWindowManagersStackingListAndFrameExtents) {
  XWin a = desk().make({.title = "Editor", .x = 100, .y = 100, .w = 400, .h = 300});
  XWin b = desk().make({.title = "Navegador", .x = 200, .y = 150, .w = 500, .h = 400});
  desk().make({.title = "Fora da lista", .w = 300, .h = 300});
  // The manager stacks b below a (bottom first) and frames a with a 30-pixel title bar and 2-pixel sides.
  desk().setStackingList({b, a});
  desk().setFrameExtents(a, 2, 2, 30, 2);
  Json list = tela.listar("window", false);
  EXPECT_EQ(names(list), (std::vector<std::string>{"Editor", "Navegador"}));
  ASSERT_EQ(list.size(), 2u);
  // The frame widens the bounds on each side: x = 100 - 2, y = 100 - 30, w = 400 + 2 + 2 and h =
  // 300 + 30 + 2. The second window has no frame extents and keeps its own rectangle.
  EXPECT_EQ(list[0]["bounds"], (Json{{"h", 332}, {"w", 404}, {"x", 98}, {"y", 70}}));
  EXPECT_EQ(list[1]["bounds"], (Json{{"h", 400}, {"w", 500}, {"x", 200}, {"y", 150}}));
}

TEST_F(TelaTest, ListsMonitorsWithNumberPrimaryAndSize) {
  // No monitors are set yet, so this is the server's automatic one, covering the full screen.
  Json one = tela.listar("screen", false);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["name"], "Tela 1 (principal) · 1920×1080");
  EXPECT_EQ(one[0]["kind"], "screen");
  EXPECT_EQ(one[0]["bounds"], (Json{{"h", 1080}, {"w", 1920}, {"x", 0}, {"y", 0}}));
  EXPECT_EQ(one[0]["thumb"], "");

  desk().setMonitors({{0, 0, 1280, 1080}, {1280, 0, 640, 1080}});
  // The handles exist only once the monitors are set. They are expected in the same order as the
  // list, the primary one first.
  auto handles = desk().monitorHandles();
  Json two = tela.listar("screen", false);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(names(two), (std::vector<std::string>{"Tela 1 (principal) · 1280×1080", "Tela 2 · 640×1080"}));
  EXPECT_EQ(two[0]["id"], "screen:" + std::to_string(handles[0]));
  EXPECT_EQ(two[1]["id"], "screen:" + std::to_string(handles[1]));
  EXPECT_EQ(two[1]["bounds"], (Json{{"h", 1080}, {"w", 640}, {"x", 1280}, {"y", 0}}));
}

// A thumbnail is 240 × 135 with the picture centred on black. The smaller of the two ratios sets
// the scale, so the samples check the bars at both sides as well as the picture between them.
TEST_F(TelaTest, ThumbnailsShowTheMonitorAndTheWindow) {
  desk().setMonitors({{0, 0, 1280, 1080}, {1280, 0, 640, 1080}});
  desk().make({.title = "Verde", .x = 1280, .y = 0, .w = 640, .h = 1080, .colour = {0, 200, 0}});
  XWin blue = desk().make({.title = "Azul", .x = 100, .y = 100, .w = 400, .h = 300, .colour = {0, 0, 220}});
  // Covered by another window: the window's own picture is still what the thumbnail shows.
  desk().make({.title = "Por cima", .x = 150, .y = 150, .w = 200, .h = 100, .colour = {255, 0, 0}});

  Json screens = tela.listar("screen", true);
  ASSERT_EQ(screens.size(), 2u);
  // 640 × 1080 scales by 0.125 to 80 × 135 at x = 80.
  Decoded s = decodeThumb(screens[1]["thumb"].get<std::string>());
  ASSERT_EQ(s.width, 240);
  ASSERT_EQ(s.height, 135);
  // JPEG is lossy, so each channel is compared within a tolerance rather than exactly.
  auto near = [](Rgb a, Rgb b, int t) {
    return std::abs(a.r - b.r) <= t && std::abs(a.g - b.g) <= t && std::abs(a.b - b.b) <= t;
  };
  // The picture covers columns 80 to 159, so 40 and 200 fall in the bars and 120 in the green
  // window.
  EXPECT_TRUE(near(s.at(40, 67), {0, 0, 0}, 10));
  EXPECT_TRUE(near(s.at(120, 67), {0, 200, 0}, 10));
  EXPECT_TRUE(near(s.at(200, 67), {0, 0, 0}, 10));

  Json windows = tela.listar("window", true);
  // The window is looked up by id because the covering window, mapped later, comes before it in
  // the list.
  std::string thumb;
  for (const auto& w : windows)
    if (w["id"] == windowId(blue))
      thumb = w["thumb"];
  // 400 × 300 scales by 0.45 to 180 × 135 at x = 30.
  Decoded t = decodeThumb(thumb);
  ASSERT_EQ(t.width, 240);
  EXPECT_TRUE(near(t.at(15, 67), {0, 0, 0}, 10));
  EXPECT_TRUE(near(t.at(40, 20), {0, 0, 220}, 12));
  // This point lies under the red window: (120 - 30) / 0.45 = 200 and 67 / 0.45 = 149 inside the
  // blue one, which is (300, 249) on the screen. Red here would mean that the screen was copied
  // instead of the window.
  EXPECT_TRUE(near(t.at(120, 67), {0, 0, 220}, 12));
  EXPECT_TRUE(near(t.at(225, 67), {0, 0, 0}, 10));

  for (const auto& w : tela.listar("window", false))
    EXPECT_EQ(w["thumb"], "");
}

TEST_F(TelaTest, RejectsBadStarts) {
  XWin w = desk().make({.title = "Alvo"});
  // Two kinds of failure with different texts: an id that cannot be parsed, including a number
  // above 64 bits, and a well-formed id that matches nothing. A sign is accepted by the parser, so
  // "+12" and "-5" belong to the second kind.
  const std::pair<std::string, std::string> ids[] = {
      {"screen:abc", "fonte inválida"},
      {"screen", "fonte inválida"},
      {"monitor:1", "fonte inválida"},
      {"screen:", "fonte inválida"},
      {"window:99999999999999999999", "fonte inválida"},
      {"screen:+12", "não deu para capturar essa fonte: esse monitor não existe"},
      {"window:-5", "não deu para capturar essa fonte: essa janela não existe"},
      {"window:" + std::to_string(w + 1000), "não deu para capturar essa fonte: essa janela não existe"},
  };
  for (const auto& [id, text] : ids) {
    auto r = tela.iniciar(id, 1920, 1080, 30, false);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << id;
    EXPECT_EQ(std::get<std::string>(r), text) << id;
  }
  // Either side below 2 is refused, as NV12 needs at least one 2 × 2 block for its chroma.
  for (auto [largura, altura] : {std::pair<std::uint32_t, std::uint32_t>{0, 1080}, {1920, 0}, {1, 1}}) {
    auto r = tela.iniciar(windowId(w), largura, altura, 30, false);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "largura e altura da saída precisam ser de pelo menos 2 pixels");
  }
  // The limits hold per side, not for the area: 5000 × 5000 has fewer pixels than 7680 × 4320 but
  // is too high, and turning the maximum on its side does not help. The huge sizes also probe
  // 32-bit arithmetic: 53000 × 54000 × 3 / 2 is 4293000000, just below 2^32, while two such slots
  // exceed it.
  for (auto [largura, altura] : {std::pair<std::uint32_t, std::uint32_t>{100000, 100000},
                                 {53000, 54000},
                                 {7681, 4320},
                                 {7680, 4321},
                                 {4321, 7680},
                                 {5000, 5000}}) {
    auto huge = tela.iniciar(windowId(w), largura, altura, 30, false);
    ASSERT_TRUE(std::holds_alternative<std::string>(huge)) << largura << "x" << altura;
    EXPECT_EQ(std::get<std::string>(huge),
              "tamanho de saída grande demais para a captura: o máximo é 7680 × 4320");
  }
  // The refusals above happen before a buffer is requested.
  EXPECT_EQ(buffers.count(), 0u);

  // The buffer's error text must reach the caller unchanged. A failed start is reported by its
  // return value alone, without an event.
  buffers.failure = "sem memória compartilhada";
  auto refused = tela.iniciar(windowId(w), 1920, 1080, 30, false);
  EXPECT_EQ(std::get<std::string>(refused), "sem memória compartilhada");
  EXPECT_TRUE(events.all().empty());
}

TEST_F(TelaTest, PostsOneBufferOfHeaderAndTwoSlots) {
  XWin w = desk().make({.title = "Alvo", .w = 640, .h = 480});
  auto r = tela.iniciar(windowId(w), 1920, 1080, 30, false);
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(r)) << std::get<std::string>(r);
  // One slot holds the largest output frame: 1920 × 1080 × 3 / 2 = 3110400. The window is only 640
  // × 480, so the output size decides. The buffer is 64 + 2 × 3110400 = 6220864 bytes.
  EXPECT_EQ(std::get<std::uint64_t>(r), 3110400u);
  auto b = buffers.last();
  EXPECT_EQ(b->size(), 6220864u);
  EXPECT_EQ(buffers.lastTag(), "tela");
  // The header starts cleared and is published before any frame.
  auto ranges = b->ranges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges[0], (std::pair<std::size_t, std::size_t>{0, 64}));
}

// Frames keep the source's shape, are never enlarged, and have even sides. 2000 × 2000 scales by
// 1080 / 2000 = 0.54 to 1080 × 1080, and 1001 × 601 is not scaled but loses its odd column and
// row.
TEST_F(TelaTest, FrameSizesFollowTheSource) {
  struct Case {
    int w, h;
    std::uint32_t fw, fh;
  };
  const Case cases[] = {{2560, 1440, 1920, 1080},
                        {1280, 720, 1280, 720},
                        {2000, 2000, 1080, 1080},
                        {1000, 1000, 1000, 1000},
                        {1001, 601, 1000, 600}};
  for (const auto& c : cases) {
    XWin w = desk().make({.title = "Tamanho", .w = c.w, .h = c.h, .colour = {90, 90, 90}});
    auto r = tela.iniciar(windowId(w), 1920, 1080, 60, false);
    ASSERT_TRUE(std::holds_alternative<std::uint64_t>(r)) << std::get<std::string>(r);
    auto f = buffers.last()->waitFrame(1);
    ASSERT_TRUE(f) << c.w << "x" << c.h;
    EXPECT_EQ(f->width, c.fw) << c.w << "x" << c.h;
    EXPECT_EQ(f->height, c.fh) << c.w << "x" << c.h;
    // The capacity, and with it the place of the second slot, does not shrink with the frame.
    EXPECT_EQ(f->capacity, 3110400u);
    // Stopping first makes the destruction of the window an ordinary change on the desktop, not
    // the end of a capture.
    tela.parar();
    desk().destroy(w);
  }
}

TEST_F(TelaTest, WindowColoursArriveAsBt709FullRange) {
  const std::array<Rgb, 4> colours{Rgb{200, 30, 60}, Rgb{20, 180, 90}, Rgb{40, 60, 220}, Rgb{250, 250, 250}};
  // Partly off the screen and covered by another window: the capture still sees the whole window.
  XWin w = desk().make({.title = "Cores", .x = 1600, .y = 600, .w = 640, .h = 480, .quadrants = colours});
  desk().make({.title = "Por cima", .x = 1650, .y = 650, .w = 100, .h = 100, .colour = {0, 0, 0}});
  auto r = tela.iniciar(windowId(w), 1920, 1080, 30, false);
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(r)) << std::get<std::string>(r);
  // The first picture may be grabbed before the quadrants are drawn; they come as a changed picture.
  const Yuv white = bt709Full(colours[3]);
  // The window's own background is the default 255, 5 above the quadrant's luma of 250, so a
  // tolerance of 2 tells the finished quadrant from the bare window.
  auto f = buffers.last()->waitFrame(1, 5000ms, [&](const Frame& f) {
    return f.width == 640 && f.height == 480 && std::abs(f.y(480, 360) - white.y) <= 2;
  });
  ASSERT_TRUE(f);
  ASSERT_EQ(f->width, 640u);
  ASSERT_EQ(f->height, 480u);
  for (int q = 0; q < 4; ++q) {
    // The samples sit at the centre of each quadrant, far from the edges where chroma blocks could
    // mix two colours.
    int x = q % 2 ? 480 : 160, y = q / 2 ? 360 : 120;
    Yuv e = bt709Full(colours[q]);
    EXPECT_NEAR(f->y(x, y), e.y, 2) << "quadrant " << q;
    EXPECT_NEAR(f->u(x, y), e.u, 2) << "quadrant " << q;
    EXPECT_NEAR(f->v(x, y), e.v, 2) << "quadrant " << q;
  }
}

// Numbers start at 1 and slots at 0, so frame n lands in slot (n - 1) % 2, and the frame published
// before it stays untouched while the next one is written.
TEST_F(TelaTest, SequenceNumbersAndSlotsAlternateAndFramesComeBeforeTheirHeader) {
  XWin w = desk().make({.title = "Sequência", .w = 320, .h = 240});
  auto r = tela.iniciar(windowId(w), 1920, 1080, 60, false);
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(r));
  auto b = buffers.last();
  // A frame comes for each changed picture.
  ASSERT_TRUE(b->waitFrame(1));
  // Each paint waits for the previous frame; two paints in a row could be seen as a single change
  // and give one frame fewer.
  desk().paint(w, {10, 20, 30});
  ASSERT_TRUE(b->waitFrame(2));
  desk().paint(w, {30, 20, 10});
  ASSERT_TRUE(b->waitFrame(3));
  auto announced = b->announced();
  ASSERT_GE(announced.size(), 3u);
  EXPECT_EQ(announced[0], (std::pair<std::uint32_t, std::uint32_t>{1, 0}));
  EXPECT_EQ(announced[1], (std::pair<std::uint32_t, std::uint32_t>{2, 1}));
  EXPECT_EQ(announced[2], (std::pair<std::uint32_t, std::uint32_t>{3, 0}));
  // The frame's own size, 115200 bytes, is what gets published, not the full slot of 3110400.
  const std::size_t capacity = std::get<std::uint64_t>(r), bytes = 320 * 240 * 3 / 2;
  auto ranges = b->ranges();
  using R = std::pair<std::size_t, std::size_t>;
  // Each frame is one group: its bytes, then the header words that name it.
  ASSERT_GE(ranges.size(), 5u);
  // Entry 0 is the cleared header from the start, so frames begin at entry 1. Each header range is
  // 20 bytes: sequence number, slot, width, height and capacity, four bytes each.
  EXPECT_EQ(ranges[1], (R{64, bytes}));
  EXPECT_EQ(ranges[2], (R{0, 20}));
  EXPECT_EQ(ranges[3], (R{64 + capacity, bytes}));
  EXPECT_EQ(ranges[4], (R{0, 20}));
}

TEST_F(TelaTest, AStillPictureIsDeliveredOnceAndAgainWhenItChangesOrIsWantedAtAnotherSize) {
  XWin w = desk().make({.title = "Parada", .w = 320, .h = 240, .colour = {40, 40, 40}});
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(tela.iniciar(windowId(w), 1920, 1080, 60, false)));
  auto b = buffers.last();
  const std::uint8_t grey = bt709Full({40, 40, 40}).y;
  // The wait is for the grey picture because an earlier grab may have caught the window before it
  // was painted; first->seq can therefore be above 1.
  auto first = b->waitFrame(1, 5000ms, [&](const Frame& f) { return f.width == 320 && std::abs(f.y(160, 120) - grey) <= 2; });
  ASSERT_TRUE(first);
  // Half a second at 60 frames a second: nothing new while the picture stands still.
  std::this_thread::sleep_for(500ms);
  // The numbers rise by one per frame from 1, so the count of published frames equals the last
  // sequence number while nothing new comes.
  EXPECT_EQ(b->announced().size(), first->seq);
  desk().paint(w, {200, 200, 200});
  auto changed = b->waitFrame(first->seq + 1);
  ASSERT_TRUE(changed);
  EXPECT_NEAR(changed->y(160, 120), bt709Full({200, 200, 200}).y, 2);
  // The same picture wanted at another size comes again at once, at that size.
  std::this_thread::sleep_for(200ms);
  const auto seen = static_cast<std::uint32_t>(b->announced().size());
  // The picture is scaled by 161 / 320, the smaller ratio, to 161 × 120.75, and both sides are
  // then rounded down to even: 160 × 120.
  tela.tamanho(161, 121);
  auto smaller = b->waitFrame(seen + 1);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->width, 160u);
  EXPECT_EQ(smaller->height, 120u);
}

TEST_F(TelaTest, ClosingTheWindowEndsTheCaptureWithItsText) {
  XWin w = desk().make({.title = "Fecha", .w = 320, .h = 240});
  std::string id = windowId(w);
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(tela.iniciar(id, 1920, 1080, 30, false)));
  ASSERT_TRUE(buffers.last()->waitFrame(1));
  // Nobody calls parar() here, so the capture has to notice the missing window by itself and
  // report it, with the id exactly as it was given to iniciar().
  desk().destroy(w);
  auto fim = events.waitFor("tela:fim", 3000ms);
  ASSERT_TRUE(fim);
  EXPECT_EQ(*fim, (Json{{"erro", "a janela foi fechada"}, {"id", id}}));
  // The session stays until the page stops it; stopping then closes the buffer and says nothing more.
  EXPECT_FALSE(buffers.last()->closed());
  tela.parar();
  EXPECT_TRUE(buffers.last()->closed());
  // Still the one event from the closed window: stopping adds none.
  EXPECT_EQ(events.all().size(), 1u);
}

// Only an end that the page did not ask for is announced. Starting again replaces the running
// capture: the old buffer is closed and a new one is created.
TEST_F(TelaTest, StoppingOrRestartingEmitsNothing) {
  XWin a = desk().make({.title = "Primeira", .w = 320, .h = 240});
  XWin b = desk().make({.title = "Segunda", .w = 320, .h = 240});
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(tela.iniciar(windowId(a), 1920, 1080, 30, false)));
  auto first = buffers.last();
  ASSERT_TRUE(first->waitFrame(1));
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(tela.iniciar(windowId(b), 1280, 720, 30, false)));
  EXPECT_TRUE(first->closed());
  auto second = buffers.last();
  ASSERT_NE(first, second);
  ASSERT_TRUE(second->waitFrame(1));
  tela.parar();
  EXPECT_TRUE(second->closed());
  desk().destroy(b);
  desk().destroy(a);
  // An event sent late by a leftover capture thread would need time to arrive; checking at once
  // could pass without having seen it.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(events.all().empty());
  tela.parar(); // nothing running: still fine
}

TEST_F(TelaTest, ResizingTheWindowChangesTheHeaderNotTheBuffer) {
  XWin w = desk().make({.title = "Muda", .w = 640, .h = 480});
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(tela.iniciar(windowId(w), 1920, 1080, 30, false)));
  auto b = buffers.last();
  ASSERT_TRUE(b->waitFrame(1));
  desk().resize(w, 321, 203);
  // Frames of the old size may still come after the resize, so the wait is for the new width. 321
  // × 203 loses its odd column and row and becomes 320 × 202.
  auto f = b->waitFrame(2, 3000ms, [](const Frame& f) { return f.width == 320; });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->height, 202u);
  EXPECT_EQ(buffers.count(), 1u);
}

// tamanho() sets a box that the frame must fit into, within the output size given to iniciar(). It
// changes the frames of the running capture and leaves the buffer as it is.
TEST_F(TelaTest, FramesFitTheSizeThePageDrawsThemAtNeverAboveTheOutput) {
  XWin w = desk().make({.title = "Cartao", .w = 1920, .h = 1080, .colour = {90, 90, 90}});
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(tela.iniciar(windowId(w), 1920, 1080, 60, false)));
  auto b = buffers.last();
  ASSERT_TRUE(b->waitFrame(1));
  struct Case {
    std::uint32_t askW, askH, fw, fh;
  };
  // The drawn size (a pixel over, as the page asks), a box of another shape, larger than the output, and
  // back to the output's size.
  const Case cases[] = {
      {1729, 973, 1728, 972}, {600, 900, 600, 336}, {4000, 3000, 1920, 1080}, {1729, 973, 1728, 972}};
  std::uint32_t seen = 1;
  for (const auto& c : cases) {
    tela.tamanho(c.askW, c.askH);
    // Neighbouring cases have different widths, so the width is enough to tell the new size from
    // the previous one; the higher sequence number rules out the old frame.
    auto f = b->waitFrame(seen + 1, 3000ms, [&](const Frame& f) { return f.width == c.fw; });
    ASSERT_TRUE(f) << c.askW << "x" << c.askH;
    EXPECT_EQ(f->height, c.fh) << c.askW << "x" << c.askH;
    EXPECT_EQ(f->capacity, 3110400u);
    seen = f->seq;
  }
  EXPECT_EQ(buffers.count(), 1u);
  // A new capture starts at the output's size again.
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(tela.iniciar(windowId(w), 1920, 1080, 60, false)));
  auto g = buffers.last()->waitFrame(1);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1920u);
}

TEST_F(TelaTest, CapturesAMonitorWithTheCursorWhenAsked) {
  desk().setMonitors({{0, 0, 1280, 1080}, {1280, 0, 640, 1080}});
  auto handles = desk().monitorHandles();
  desk().make({.title = "Fundo", .x = 1280, .y = 0, .w = 640, .h = 1080, .colour = {0, 200, 0}});
  // The pointer is 1600 - 1280 = 320 pixels into the second monitor, at row 540. At half size that
  // is (160, 270), the middle of the 40 × 40 box counted below.
  desk().warpPointer(1600, 540);
  Yuv green = bt709Full({0, 200, 0});
  auto cursorPixels = [&](bool cursor) {
    auto r = tela.iniciar("screen:" + std::to_string(handles[1]), 320, 1080, 30, cursor);
    EXPECT_TRUE(std::holds_alternative<std::uint64_t>(r));
    auto f = buffers.last()->waitFrame(1);
    EXPECT_TRUE(f);
    // A lambda that returns a value cannot use ASSERT_TRUE, hence the plain return; -1 fails both
    // comparisons at the end.
    if (!f)
      return -1;
    // 640 × 1080 fits 320 × 1080 at half size.
    EXPECT_EQ(f->width, 320u);
    EXPECT_EQ(f->height, 540u);
    EXPECT_NEAR(f->y(20, 20), green.y, 2);
    int differing = 0;
    // Counts luma values more than 8 away from the green, a margin well above the 2 allowed for
    // conversion, so rounding is not mistaken for a cursor.
    for (int y = 250; y < 290; ++y)
      for (int x = 140; x < 180; ++x)
        differing += std::abs(f->y(x, y) - green.y) > 8;
    tela.parar();
    return differing;
  };
  // The run without the cursor comes first as a control: it shows that the box is plain green, so
  // the differences in the second run come from the cursor.
  EXPECT_EQ(cursorPixels(false), 0);
  EXPECT_GT(cursorPixels(true), 0);
}

TEST_F(TelaTest, CommandsDecodeTheirArgumentsAndAnswer) {
  // The commands share ownership of their Tela, so the test makes one of its own, hiding the
  // fixture's, on the same events and buffers.
  auto tela = std::make_shared<Tela>(events, buffers, platform::makeCapturePlatform(X->xvfb->display()));
  auto commands = telaCommands(tela);
  // The handlers below are picked by position, so the order of the commands is checked together
  // with their names and threads.
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].name, "tela_listar");
  EXPECT_EQ(commands[0].thread, CommandThread::Async);
  EXPECT_EQ(commands[1].name, "tela_iniciar");
  EXPECT_EQ(commands[1].thread, CommandThread::Main);
  EXPECT_EQ(commands[2].name, "tela_tamanho");
  EXPECT_EQ(commands[2].thread, CommandThread::Main);
  EXPECT_EQ(commands[3].name, "tela_parar");
  EXPECT_EQ(commands[3].thread, CommandThread::Main);

  XWin w = desk().make({.title = "Comando", .w = 320, .h = 240});
  Request start{"tela_iniciar",
                Json{{"id", windowId(w)}, {"largura", 1280}, {"altura", 720}, {"fps", 30}, {"cursor", true}},
                {},
                {}};
  CommandResult ok = commands[1].handler(start);
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The capacity follows from the requested output: 1280 × 720 × 3 / 2 = 1382400.
  EXPECT_EQ(ok.json(), (Json{{"capacidade", 1382400}, {"ok", true}}));
  CommandResult bad =
      commands[1].handler({"tela_iniciar",
                           Json{{"id", "x"}, {"largura", 1}, {"altura", 1}, {"fps", 1}, {"cursor", false}},
                           {},
                           {}});
  EXPECT_EQ(bad.error(), "fonte inválida");
  // Missing arguments have to come back as a failed result, not as an exception out of the
  // handler.
  CommandResult missing = commands[1].handler({"tela_iniciar", Json{{"id", windowId(w)}}, {}, {}});
  EXPECT_FALSE(missing.ok());
  CommandResult list =
      commands[0].handler({"tela_listar", Json{{"tipo", "window"}, {"miniaturas", false}}, {}, {}});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(names(list.json()), (std::vector<std::string>{"Comando"}));
  CommandResult size = commands[2].handler({"tela_tamanho", Json{{"largura", 640}, {"altura", 360}}, {}, {}});
  EXPECT_TRUE(size.ok()) << size.error();
  // The same lower limit and text as for iniciar(), although the other side is large enough.
  CommandResult tiny = commands[2].handler({"tela_tamanho", Json{{"largura", 1}, {"altura", 360}}, {}, {}});
  EXPECT_EQ(tiny.error(), "largura e altura da saída precisam ser de pelo menos 2 pixels");
  CommandResult noSize = commands[2].handler({"tela_tamanho", Json{{"largura", 640}}, {}, {}});
  EXPECT_FALSE(noSize.ok());
  // The stop command takes no arguments, so null is accepted, and its answer is null as well.
  CommandResult stop = commands[3].handler({"tela_parar", nullptr, {}, {}});
  EXPECT_TRUE(stop.ok());
  EXPECT_TRUE(stop.json().is_null());
}

} // namespace
} // namespace vp
