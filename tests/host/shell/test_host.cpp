// A host with the real shell and a few commands of its own, for the channel's and the runtime's tests and
// benchmarks: it serves like "vandrel_pradnel --servir" and prints the same JSON line.
#include "command.h"
#include "shell/shell.h"
#include "vcam_frame.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

using namespace vp;

int main() {
  boost::asio::io_context loop(1);
  auto created = Shell::create(loop);
  auto& shell = *std::get<std::unique_ptr<Shell>>(created);
  auto files = PageFiles::load();
  std::mutex lock;
  std::shared_ptr<SharedBuffer> buffer;
  std::vector<std::uint8_t> camera; // the camera's BGR frame, as the virtual camera hands it on
  std::unique_ptr<I420ToBgr> converter;
  std::pair<std::uint32_t, std::uint32_t> converterSize;

  std::vector<Command> commands{
      {"test_echo", CommandThread::Main, [](const Request& r) { return CommandResult::value(r.args); }},
      {"test_reject", CommandThread::Main,
       [](const Request&) { return CommandResult::reject("não deu: motivo"); }},
      {"test_throw", CommandThread::Main,
       [](const Request&) -> CommandResult { throw std::runtime_error("estourou"); }},
      {"test_bytes", CommandThread::Main,
       [](const Request& r) {
         if (!r.body)
           return CommandResult::reject("pedaço precisa vir como bytes");
         std::uint64_t sum = 0;
         for (auto b : *r.body)
           sum += b;
         Json headers = Json::object();
         for (auto& [k, v] : r.headers)
           headers[k] = v;
         return CommandResult::value(
             Json{{"id", parseXId(r)}, {"length", r.body->size()}, {"sum", sum}, {"headers", headers}});
       }},
      {"test_sink", CommandThread::Main, [](const Request&) { return CommandResult::unit(); }},
      {"test_async", CommandThread::Async,
       [](const Request& r) {
         Args a(r);
         auto ms = a.integer("ms");
         if (a.failure())
           return *a.failure();
         std::this_thread::sleep_for(std::chrono::milliseconds(ms));
         return CommandResult::value(ms);
       }},
      {"test_emit", CommandThread::Main,
       [&shell](const Request& r) {
         Args a(r);
         auto name = a.text("name");
         auto count = a.integer("count");
         if (a.failure())
           return *a.failure();
         // From another thread, as the host's own threads emit.
         std::thread([&shell, name, count] {
           for (std::uint32_t i = 0; i < count; ++i)
             shell.events().emit(name, Json{{"n", i}});
         }).join();
         return CommandResult::unit();
       }},
      {"test_buffer", CommandThread::Async,
       [&](const Request& r) {
         Args a(r);
         auto size = a.integer("size");
         auto tag = a.text("tag");
         if (a.failure())
           return *a.failure();
         // Optional: true makes a buffer the page writes, as the camera's.
         bool pageWrites = r.args.is_object() && r.args.value("pageWrites", false);
         auto made =
             shell.sharedBuffers().create(size, tag, pageWrites ? BufferFlow::ToHost : BufferFlow::ToPage);
         if (auto* e = std::get_if<std::string>(&made))
           return CommandResult::reject(*e);
         std::lock_guard g(lock);
         buffer = std::get<std::shared_ptr<SharedBuffer>>(made);
         return CommandResult::value(buffer->size());
       }},
      {"test_fill", CommandThread::Main,
       [&](const Request& r) {
         // Writes the frame area (bytes from 16 on) with a value, then the header word, as a screen capture
         // does.
         Args a(r);
         auto value = a.integer("value");
         if (a.failure())
           return *a.failure();
         std::lock_guard g(lock);
         if (!buffer)
           return CommandResult::reject("sem memória");
         std::memset(buffer->data() + 16, static_cast<int>(value & 0xff), buffer->size() - 16);
         std::memcpy(buffer->data(), &value, 4);
         buffer->publishFrame({16, buffer->size() - 16}, {0, 4});
         return CommandResult::unit();
       }},
      {"test_frames", CommandThread::Async,
       [&](const Request& r) {
         // Frames from..to, each byte of a frame holding its number, written from this worker thread as a
         // capture thread writes them.
         Args a(r);
         auto from = a.integer("from");
         auto to = a.integer("to");
         if (a.failure())
           return *a.failure();
         std::shared_ptr<SharedBuffer> b;
         {
           std::lock_guard g(lock);
           b = buffer;
         }
         if (!b)
           return CommandResult::reject("sem memória");
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         for (auto n = from; n <= to; ++n) {
           std::memset(b->data() + 16, static_cast<int>(n & 0xff), b->size() - 16);
           b->data()[0] = static_cast<std::uint8_t>(n);
           b->publishFrame({16, b->size() - 16}, {0, 4});
         }
         return CommandResult::unit();
       }},
      {"test_read", CommandThread::Main,
       [&](const Request&) {
         std::lock_guard g(lock);
         if (!buffer)
           return CommandResult::reject("sem memória");
         std::uint64_t sum = 0;
         for (std::size_t i = 0; i < buffer->size(); ++i)
           sum += buffer->data()[i];
         return CommandResult::value(Json{{"first", buffer->data()[0]}, {"sum", sum}});
       }},
      // The camera's commit as the host makes it where the page writes I420: the page's frame is converted
      // to BGR into a block of the host's own. Its first word numbers the frame; with `check` every later byte
      // must hold (number × 7) mod 256, so that a frame the page wrote only in part cannot pass.
      {"test_commit", CommandThread::Main,
       [&](const Request& r) {
         Args a(r);
         auto width = a.integer("width");
         auto height = a.integer("height");
         bool check = a.boolean("check");
         if (a.failure())
           return *a.failure();
         std::lock_guard g(lock);
         const std::size_t bytes = i420FrameBytes(width, height);
         if (!buffer || !bytes || bytes > buffer->size())
           return CommandResult::reject("sem memória do tamanho do quadro");
         const std::uint8_t* p = buffer->data();
         std::uint32_t number;
         std::memcpy(&number, p, 4);
         bool intact = true;
         if (check) {
           const auto v = static_cast<std::uint8_t>(number * 7);
           for (std::size_t i = 4; i < bytes && intact; ++i)
             intact = p[i] == v;
         }
         const auto t0 = std::chrono::steady_clock::now();
         if (!converter || converterSize != std::pair{width, height}) {
           converter = std::make_unique<I420ToBgr>(width, height);
           converterSize = {width, height};
         }
         camera.resize(bgrFrameBytes(width, height));
         bool converted = converter->convert(p, buffer->size(), camera.data(), camera.size());
         const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
         return CommandResult::value(
             Json{{"converted", converted}, {"convertUs", us.count()}, {"frame", number}, {"intact", intact}});
       }},
      {"test_close_buffer", CommandThread::Main,
       [&](const Request&) {
         std::lock_guard g(lock);
         if (buffer)
           buffer->close();
         return CommandResult::unit();
       }},
  };
  shell.setCommands(std::move(commands));
  if (auto e = shell.serve(std::make_shared<const PageFiles>(std::move(std::get<PageFiles>(files))))) {
    std::fprintf(stderr, "%s\n", e->c_str());
    return 1;
  }
  Json line{{"origin", shell.origin()},
            {"runtime", shell.runtimeScript()},
            {"secret", shell.secret()},
            {"socket", shell.socketAddress()}};
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
  boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) { shell.close([&] { loop.stop(); }); });
  loop.run();
  return 0;
}
