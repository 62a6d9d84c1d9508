// A window for the browser tests and the delay benchmark, made from outside the host: a title, a size,
// four coloured quadrants, and optionally a clock strip (the wall-clock milliseconds, low 32 bits, as 32
// black or white 16 × 16 blocks along the top, most significant bit first) repainted every 2 ms, on grey
// ("relogio") or over the quadrants ("quadrantes-relogio", a picture that keeps changing, as the capture
// delivers only changed pictures), or a flash: all white for the first 200 ms of every wall-clock second,
// black otherwise, for the tests that hold the picture in step with a sound started on the same clock.
// Prints the window id on one line, then runs until its standard input closes.
//
//   tela_janela <display> <title> <width> <height> [relogio|quadrantes-relogio|flash]
#include "desktop.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "uso: tela_janela <display> <título> <largura> <altura> [relogio|quadrantes-relogio|flash]\n");
    return 2;
  }
  const std::string mode = argc > 5 ? argv[5] : "";
  const bool overQuadrants = mode == "quadrantes-relogio";
  const bool clock = mode == "relogio" || overQuadrants;
  const bool flash = mode == "flash";
  vp::test::Desktop desktop(argv[1]);
  const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  vp::test::WindowSpec spec{.title = argv[2], .w = w, .h = h};
  if ((!clock && !flash) || overQuadrants)
    spec.quadrants = std::array<vp::test::Rgb, 4>{
        vp::test::Rgb{200, 30, 60}, {20, 180, 90}, {40, 60, 220}, {250, 250, 250}};
  else
    spec.colour = clock ? vp::test::Rgb{128, 128, 128} : vp::test::Rgb{0, 0, 0};
  auto window = desktop.make(spec);
  std::printf("%lu\n", window);
  std::fflush(stdout);

  Display* d = desktop.display();
  GC gc = XCreateGC(d, window, 0, nullptr);
  // The strip goes over the quadrants, which are windows of their own inside this one.
  if (overQuadrants)
    XSetSubwindowMode(d, gc, IncludeInferiors);
  int lit = -1;
  for (;;) {
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, clock || flash ? 2 : 200) > 0) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0)
        break;
    }
    auto now = std::chrono::system_clock::now().time_since_epoch();
    if (flash) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000;
      const int white = ms < 200 ? 1 : 0;
      if (white != lit) {
        lit = white;
        XSetForeground(d, gc, white ? 0xFFFFFF : 0x000000);
        XFillRectangle(d, window, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XSync(d, False);
      }
      continue;
    }
    if (!clock)
      continue;
    auto stamp =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    for (int bit = 0; bit < 32; ++bit) {
      XSetForeground(d, gc, (stamp >> (31 - bit)) & 1 ? 0xFFFFFF : 0x000000);
      XFillRectangle(d, window, gc, bit * 16, 0, 16, 16);
    }
    XSync(d, False);
  }
  XFreeGC(d, gc);
  return 0;
}
