// The host's side of the command channel alone, with a loopback WebSocket client in the same process: the
// round trip of a small command, binary commands with 1.25 MB bodies, and mirrored 1080p NV12 frames (the
// host's CPU per frame: the copy into the wire message on the publishing thread plus the event loop's work,
// the client acknowledging each frame as the page's runtime does). (The page's figures, which include the
// browser, come from channel.bench.mjs.)
#include "shell/shell.h"
#include "shell/wire.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <pthread.h>
#include <time.h>

#include <cstring>
#include <thread>

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// A host and its client in one process: the shell runs on `loop` in its own thread, while the
// benchmark thread uses `ws` with blocking calls. After construction the client is connected and
// has sent the secret, so a benchmark can send commands at once.
struct Setup {
  boost::asio::io_context loop{1};
  std::unique_ptr<vp::Shell> shell;
  std::thread thread;
  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};

  Setup() {
    shell = std::move(std::get<std::unique_ptr<vp::Shell>>(vp::Shell::create(loop)));
    // Commands and pages are set up before the thread starts, so nothing else is using the shell
    // yet.
    shell->setCommands({{"test_echo", vp::CommandThread::Main,
                         [](const vp::Request& r) { return vp::CommandResult::value(r.args); }},
                        {"test_sink", vp::CommandThread::Main,
                         [](const vp::Request&) { return vp::CommandResult::unit(); }}});
    shell->serve(
        std::make_shared<const vp::PageFiles>(std::move(std::get<vp::PageFiles>(vp::PageFiles::load()))));
    auto origin = shell->origin();
    // The port is whatever follows the last colon: an origin ending in ":40123" gives 40123.
    auto port = static_cast<unsigned short>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    thread = std::thread([this] {
      // Keeps run() from returning while there is nothing to do; the loop ends through the stop()
      // call in the destructor.
      auto guard = boost::asio::make_work_guard(loop);
      loop.run();
    });
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // Turns off the delay that gathers small writes, which would otherwise distort the times of
    // short commands and acknowledgements.
    ws.next_layer().set_option(tcp::no_delay(true));
    // Adds the Origin header to the upgrade request, so it has to be set before the handshake.
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& r) { r.set(beast::http::field::origin, origin); }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/casca");
    ws.text(true);
    // The secret is the first message on the connection. No reply is read here, so the first read
    // belongs to the benchmark.
    ws.write(boost::asio::buffer(vp::Json{{"secret", shell->secret()}}.dump()));
  }
  ~Setup() {
    beast::error_code ec;
    ws.next_layer().close(ec);
    // Closing is posted so that it runs on the loop's thread, and the loop stops only once the
    // shell reports that it is done. The join must follow before the members are destroyed, as
    // destroying a joinable thread ends the program.
    boost::asio::post(loop, [this] { shell->close([this] { loop.stop(); }); });
    thread.join();
  }
};

void RoundTrip(benchmark::State& state) {
  Setup s;
  std::string m = R"({"id":1,"cmd":"test_echo","args":{"i":1}})";
  beast::flat_buffer b;
  for (auto _ : state) {
    s.ws.text(true);
    s.ws.write(boost::asio::buffer(m));
    s.ws.read(b);
    // read appends to the buffer, so the reply is dropped before the next one arrives.
    b.consume(b.size());
  }
}
// Wall time, because much of the work is done on the loop's thread, which this thread's CPU time
// leaves out.
BENCHMARK(RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BinaryCommand(benchmark::State& state) {
  Setup s;
  std::string body(1'250'000, '\x01');
  // Encoded once before the loop, so building the message is not timed. The same id can serve
  // again because each reply is read before the next send.
  auto frame =
      vp::wire::binary(vp::Json{{"cmd", "test_sink"}, {"headers", {{"x-id", "1"}}}, {"id", 1}},
                               reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  beast::flat_buffer b;
  for (auto _ : state) {
    s.ws.binary(true);
    s.ws.write(boost::asio::buffer(frame));
    s.ws.read(b);
    b.consume(b.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BinaryCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

double threadCpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void MirroredFrame1080p(benchmark::State& state) {
  Setup s;
  // NV12 takes one byte of luma per pixel and half a byte of chroma: 1920 × 1080 × 3 / 2 =
  // 3,110,400 bytes.
  constexpr std::size_t CAPACITY = 1920 * 1080 * 3 / 2;
  // A 64-byte header followed by two slots, so slot 1 begins at 64 + 3,110,400 = 3,110,464.
  auto made = s.shell->sharedBuffers().create(64 + 2 * CAPACITY, "tela");
  auto buffer = std::get<std::shared_ptr<vp::SharedBuffer>>(made);
  beast::flat_buffer b;
  s.ws.read(b); // the buffer's post
  b.consume(b.size());
  clockid_t loopClock;
  // The CPU clock of the loop's thread, which can be read from this one.
  pthread_getcpuclockid(s.thread.native_handle(), &loopClock);
  std::uint32_t slot = 0, sequence = 0;
  const std::string ack = vp::wire::ack(1);
  double publishCpu = 0, loopCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memset(buffer->data() + 64 + slot * CAPACITY, static_cast<int>(sequence), CAPACITY);
    // The number is raised first and then copied to the start of the header, so the first frame
    // carries 1.
    std::memcpy(buffer->data(), &++sequence, 4);
    const double loop0 = threadCpuSeconds(loopClock);
    state.ResumeTiming();
    // Only this thread's CPU time around the call, so waiting is left out; the loop's share is
    // measured with its own clock.
    const double t0 = threadCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    buffer->publishFrame({64 + slot * CAPACITY, CAPACITY}, {0, 20});
    publishCpu += threadCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    s.ws.read(b);
    b.consume(b.size());
    s.ws.text(true);
    s.ws.write(boost::asio::buffer(ack));
    state.PauseTiming();
    // The acknowledgement is handled before the next frame is measured.
    s.ws.text(true);
    // Sent after the acknowledgement on the same connection, so its reply shows that the
    // acknowledgement was taken in. The echo's own work on the loop is part of loopCpu.
    s.ws.write(boost::asio::buffer(std::string(R"({"id":1,"cmd":"test_echo","args":0})")));
    s.ws.read(b);
    b.consume(b.size());
    loopCpu += threadCpuSeconds(loopClock) - loop0;
    // Switches between slots 0 and 1 from frame to frame.
    slot ^= 1;
    state.ResumeTiming();
  }
  const double n = double(state.iterations());
  state.counters["publish_cpu_ms"] = publishCpu * 1000 / n;
  state.counters["loop_cpu_ms"] = loopCpu * 1000 / n;
  state.counters["host_cpu_ms"] = (publishCpu + loopCpu) * 1000 / n;
  buffer->close();
}
BENCHMARK(MirroredFrame1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
