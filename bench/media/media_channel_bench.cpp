// Recording ingest through the real host's command channel: 1.25 MB chunks (one second of a 10 Mbit/s
// recording) sent as the page sends them, each waited for. "x_realtime" = how many times the real-time
// need of such a recording the channel and the file write cover.
#include "host_client.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace vp;

constexpr std::size_t CHUNK = 1'250'000;
constexpr double REALTIME_BYTES_PER_SECOND = 1.25e6;

void BM_RecChunkThroughChannel(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "vp-media-bench-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  fs::path home = ::mkdtemp(buf.data());
  {
    test::ServedHost host(HOST_PROGRAM, home);
    test::ChannelClient page;
    if (!host.error().empty() || page.open(host.info())) {
      state.SkipWithError("the host did not start");
      return;
    }
    page.call("settings_set", {{"patch", {{"record", {{"folder", (home / "gravações").string()}}}}}});
    Json opened = page.call("rec_open", {{"ext", "webm"}});
    if (opened["ok"] != true) {
      state.SkipWithError("rec_open failed");
      return;
    }
    Json xid = {{"x-id", std::to_string(opened["value"]["id"].get<std::uint32_t>())}};
    std::vector<std::uint8_t> body(CHUNK);
    for (std::size_t i = 0; i < body.size(); ++i)
      body[i] = static_cast<std::uint8_t>(i * 131);
    for (auto _ : state) {
      Json r = page.callBytes("rec_chunk", xid, body);
      if (r["ok"] != true) {
        state.SkipWithError("rec_chunk failed");
        break;
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK));
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * CHUNK / REALTIME_BYTES_PER_SECOND,
                           benchmark::Counter::kIsRate);
  }
  fs::remove_all(home);
}
BENCHMARK(BM_RecChunkThroughChannel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
