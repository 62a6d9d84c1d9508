// Launch to page ready: from starting the browser until the studio page, loaded with the runtime, has opened
// the command channel and proved the secret. The real browser, headless when there is no display.
#include "platform/machine.h"
#include "shell/shell.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <filesystem>

namespace {

void LaunchToPageReady(benchmark::State& state) {
  // The page files are loaded once and shared by the launches, outside the measured time.
  auto files =
      std::make_shared<const vp::PageFiles>(std::move(std::get<vp::PageFiles>(vp::PageFiles::load())));
  auto program = vp::platform::findProgram({"chromium", "chromium-browser", "google-chrome"});
  if (!program) {
    state.SkipWithError("chromium não encontrado");
    return;
  }
  for (auto _ : state) {
    auto profile =
        std::filesystem::temp_directory_path() / ("vp-bench-navegador-" + std::to_string(::getpid()));
    // Cleared before and after, so that no launch finds a profile left by an earlier one; the
    // process id keeps parallel runs apart.
    std::filesystem::remove_all(profile);
    boost::asio::io_context loop(1);
    auto shell = std::move(std::get<std::unique_ptr<vp::Shell>>(vp::Shell::create(loop)));
    shell->serve(files);
    vp::WindowOptions w;
    w.program = *program;
    w.profileFolder = profile;
    w.headless = !vp::platform::hasDisplay();
    w.noSandbox = vp::platform::runningAsAdministrator();
    // The clock starts with the shell already serving, so only the browser's start and the page's
    // connection count.
    auto start = std::chrono::steady_clock::now();
    double seconds = 0;
    boost::asio::steady_timer limit(loop, std::chrono::seconds(30));
    // Gives up after 30 s. When the page connects first, cancel() makes this handler run with an
    // error, and it does nothing.
    limit.async_wait([&](boost::system::error_code ec) {
      if (!ec)
        shell->close([&] { loop.stop(); });
    });
    shell->onPageConnected([&] {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      limit.cancel();
      shell->close([&] { loop.stop(); });
    });
    if (auto e = shell->openWindow(w)) {
      state.SkipWithError(e->c_str());
      return;
    }
    // Returns when one of the two close callbacks stops the loop.
    loop.run();
    state.SetIterationTime(seconds);
    // The shell goes before the profile folder is deleted and before the loop it was created with.
    shell.reset();
    std::filesystem::remove_all(profile);
  }
}
BENCHMARK(LaunchToPageReady)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
