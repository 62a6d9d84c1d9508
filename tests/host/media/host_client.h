#pragma once
// The real host started as "vandrel_pradnel --servir" in a scratch home, and a page-side client of its
// command channel (WebSocket on loopback), for end-to-end tests and benchmarks of the media commands.
#include "platform/process.h"
#include "shell/channel.h"
#include "shell/wire.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace vp::test {

// The host program with its app data, settings and Videos folder all inside `home`.
class ServedHost {
public:
  // `wrapper`: a program and its arguments that start the host (as prlimit does), when given.
  ServedHost(const std::string& program, const std::filesystem::path& home,
             const std::vector<std::string>& wrapper = {}) {
    platform::ProcessSpec spec{.program = program,
                               .args = {"--servir"},
                               .input = platform::ChildStdio::Null,
                               .output = platform::ChildStdio::Pipe,
                               .error = platform::ChildStdio::Null};
    if (!wrapper.empty()) {
      spec.program = wrapper.front();
      spec.args.assign(wrapper.begin() + 1, wrapper.end());
      spec.args.push_back(program);
      spec.args.push_back("--servir");
    }
    spec.environment = {{"HOME", home.string()},
                        {"XDG_CONFIG_HOME", (home / "config").string()},
                        {"XDG_DATA_HOME", (home / "data").string()},
                        {"LOCALAPPDATA", (home / "appdata").string()}};
    spec.workingFolder = home.string();
    auto spawned = platform::makeProcessLauncher()->spawn(spec);
    if (auto* e = std::get_if<std::string>(&spawned)) {
      error_ = *e;
      return;
    }
    process_ = std::move(std::get<std::unique_ptr<platform::ChildProcess>>(spawned));
    auto out = process_->takeOutput();
    std::string line;
    std::uint8_t c = 0;
    while (out->read(std::span(&c, 1)).kind == platform::ReadResult::Kind::Data && c != '\n')
      line += static_cast<char>(c);
    info_ = Json::parse(line, nullptr, false);
    if (!info_.is_object())
      error_ = "the host printed no address: " + line;
  }
  ~ServedHost() {
    if (process_) {
      process_->kill();
      process_->wait();
    }
  }
  const std::string& error() const { return error_; }
  const Json& info() const { return info_; }
  platform::ChildProcess& process() { return *process_; }

private:
  std::unique_ptr<platform::ChildProcess> process_;
  Json info_;
  std::string error_;
};

class ChannelClient {
public:
  // Connects to the host's channel as its page and proves the secret; an error text on failure.
  std::optional<std::string> open(const Json& info) {
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    std::string socket = info.value("socket", ""); // ws://127.0.0.1:PORT/path
    std::string rest = socket.substr(socket.find("//") + 2);
    std::string hostPort = rest.substr(0, rest.find('/'));
    std::string path = rest.substr(hostPort.size());
    std::string port = hostPort.substr(hostPort.rfind(':') + 1);
    boost::beast::error_code ec;
    ws_.next_layer().connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))}, ec);
    if (ec)
      return ec.message();
    timeval tv{30, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.read_message_max(256u << 20);
    std::string origin = info.value("origin", "");
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
    ws_.handshake(hostPort, path, ec);
    if (ec)
      return ec.message();
    ws_.text(true);
    ws_.write(boost::asio::buffer(Json{{"secret", info.value("secret", "")}}.dump()), ec);
    if (ec)
      return ec.message();
    return std::nullopt;
  }

  // Sends a JSON call without waiting; its id.
  int send(const std::string& cmd, const Json& args) {
    int id = next_++;
    ws_.text(true);
    ws_.write(boost::asio::buffer(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
    return id;
  }
  // Sends a JSON call whose arguments are given as JSON text, for values too deep to build as Json; its id.
  int sendText(const std::string& cmd, const std::string& argsJson) {
    int id = next_++;
    ws_.text(true);
    ws_.write(boost::asio::buffer("{\"id\":" + std::to_string(id) + ",\"cmd\":" + Json(cmd).dump() +
                                  ",\"args\":" + argsJson + "}"));
    return id;
  }
  // Sends a binary call (raw body plus request headers) without waiting; its id.
  int sendBytes(const std::string& cmd, const Json& headers, std::span<const std::uint8_t> body) {
    int id = next_++;
    ws_.binary(true);
    ws_.write(boost::asio::buffer(
        wire::binary(Json{{"id", id}, {"cmd", cmd}, {"headers", headers}}, body.data(), body.size())));
    return id;
  }
  // The answer to call `id` ({"id", "ok", "value" | "error"}); events that come first are kept.
  Json answer(int id) {
    for (;;) {
      boost::beast::flat_buffer b;
      boost::beast::error_code ec;
      ws_.read(b, ec);
      if (ec)
        return nullptr;
      Json m = Json::parse(boost::beast::buffers_to_string(b.data()), nullptr, false);
      if (m.contains("event")) {
        events_.push_back(m);
        continue;
      }
      if (m.value("id", -1) == id)
        return m;
    }
  }
  Json call(const std::string& cmd, const Json& args) { return answer(send(cmd, args)); }
  Json callBytes(const std::string& cmd, const Json& headers, std::span<const std::uint8_t> body) {
    return answer(sendBytes(cmd, headers, body));
  }
  const std::vector<Json>& events() const { return events_; }

private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
  int next_ = 1;
  std::vector<Json> events_;
};

} // namespace vp::test
