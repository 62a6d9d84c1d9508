// A host with the real shell and a few commands of its own, for the channel's and the runtime's tests and
// benchmarks: it serves like "vandrel_pradnel --servir" and prints the same JSON line.
#include "command.h"
#include "shell/shell.h"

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
         auto made = shell.sharedBuffers().create(size, tag);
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
         buffer->publish(16, buffer->size() - 16);
         std::memcpy(buffer->data(), &value, 4);
         buffer->publish(0, 4);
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
      // The page's bytes reach the host right before this command, as before the camera's commit.
      {"vcam_commit", CommandThread::Main,
       [&](const Request&) {
         std::lock_guard g(lock);
         if (!buffer)
           return CommandResult::reject("sem memória");
         std::uint64_t sum = 0;
         for (std::size_t i = 0; i < buffer->size(); ++i)
           sum += buffer->data()[i];
         return CommandResult::value(Json{{"first", buffer->data()[0]}, {"sum", sum}});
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
