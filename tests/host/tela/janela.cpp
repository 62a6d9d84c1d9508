// A window for the browser tests and the delay benchmark, made from outside the host: a title, a size,
// four coloured quadrants, and optionally a clock strip (the wall-clock milliseconds, low 32 bits, as 32
// black or white 16 × 16 blocks along the top, most significant bit first) repainted every 2 ms.
// Prints the window id on one line, then runs until its standard input closes.
//
//   tela_janela <display> <title> <width> <height> [relogio]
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
    std::fprintf(stderr, "uso: tela_janela <display> <título> <largura> <altura> [relogio]\n");
    return 2;
  }
  const bool clock = argc > 5 && std::string(argv[5]) == "relogio";
  vp::test::Desktop desktop(argv[1]);
  const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  vp::test::WindowSpec spec{.title = argv[2], .w = w, .h = h};
  if (!clock)
    spec.quadrants = std::array<vp::test::Rgb, 4>{
        vp::test::Rgb{200, 30, 60}, {20, 180, 90}, {40, 60, 220}, {250, 250, 250}};
  else
    spec.colour = {128, 128, 128};
  auto window = desktop.make(spec);
  std::printf("%lu\n", window);
  std::fflush(stdout);

  Display* d = desktop.display();
  GC gc = XCreateGC(d, window, 0, nullptr);
  for (;;) {
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, clock ? 2 : 200) > 0) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0)
        break;
    }
    if (!clock)
      continue;
    auto now = std::chrono::system_clock::now().time_since_epoch();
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
