#pragma once
// What the updater's tests stand on: a local update server over real TLS on loopback (Boost.Beast), whose
// certificate comes from a test authority made with the openssl tool, and key pairs and signatures made with
// the real minisign tool.
#include "platform/process.h"
#include "text.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vp::test {

inline std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs a tool of the machine; throws with its error output when it fails (test set-up only).
inline std::string runTool(std::string program, std::vector<std::string> args,
                           const std::filesystem::path& folder) {
  auto done = platform::makeProcessLauncher()->run(
      platform::ProcessSpec{.program = std::move(program), .args = std::move(args), .workingFolder = folder});
  if (auto* error = std::get_if<std::string>(&done))
    throw std::runtime_error(*error);
  const auto& result = std::get<platform::CompletedProcess>(done);
  if (!result.status.success())
    throw std::runtime_error(result.error + result.output);
  return result.output;
}

// A certificate authority of the test's own and a server certificate for 127.0.0.1 signed by it.
struct TestAuthority {
  std::filesystem::path caFile, certFile, keyFile;

  explicit TestAuthority(const std::filesystem::path& folder) {
    caFile = folder / "ca.pem";
    certFile = folder / "servidor.pem";
    keyFile = folder / "servidor.key";
    writeText(folder / "ext.cnf", "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n"
                                  "extendedKeyUsage=serverAuth\n");
    runTool("openssl",
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Autoridade de teste", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
            folder);
    runTool("openssl",
            {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             "servidor.key", "-out", "servidor.csr", "-subj", "/CN=127.0.0.1"},
            folder);
    runTool("openssl",
            {"x509", "-req", "-in", "servidor.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", "servidor.pem", "-days", "2", "-extfile", "ext.cnf"},
            folder);
  }
};

// A minisign key pair made by the real tool, without a password.
struct MinisignKeys {
  std::filesystem::path folder, publicFile, secretFile;

  explicit MinisignKeys(const std::filesystem::path& where) : folder(where) {
    std::filesystem::create_directories(folder);
    publicFile = folder / "chave.pub";
    secretFile = folder / "chave.key";
    runTool("minisign", {"-G", "-W", "-p", publicFile.string(), "-s", secretFile.string()}, folder);
  }
  // The form the updater's configuration carries: the Base64 text of the whole public key file.
  std::string publicKeyBase64() const {
    std::string file = readText(publicFile);
    return encodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  }
  // The signature file's text for `file`, in the current (prehashed) form or the legacy one.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trustedComment = "pacote de teste") const {
    std::filesystem::path sig = file.string() + ".minisig";
    std::filesystem::remove(sig);
    std::vector<std::string> args{"-S",         "-s", secretFile.string(), "-m", file.string(), "-x",
                                  sig.string(), "-t", trustedComment};
    if (legacy)
      args.push_back("-l");
    runTool("minisign", args, folder);
    return readText(sig);
  }
};

// One answer of the server.
struct Served {
  std::string body;
  // false: the body goes chunked, without a Content-Length.
  bool withLength = true;
  int status = 200;
};

// An HTTPS server on 127.0.0.1 with a free port, answering GET requests from a table of paths, one
// connection at a time, each closed after its answer.
class UpdateServer {
public:
  explicit UpdateServer(const TestAuthority& authority)
      : tls_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
    tls_.use_certificate_chain_file(authority.certFile.string());
    tls_.use_private_key_file(authority.keyFile.string(), boost::asio::ssl::context::pem);
    boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~UpdateServer() {
    stopping_ = true;
    // Wakes the blocked accept.
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  void put(const std::string& path, Served answer) {
    std::lock_guard guard(lock_);
    table_[path] = std::move(answer);
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  unsigned short port() const { return port_; }
  // The requests that reached the server, as "GET /path".
  std::vector<std::string> requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }

private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_)
        continue;
      timeval limit{5, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec)
        continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      if (ec)
        continue;
      Served answer{"não há", true, 404};
      {
        std::lock_guard guard(lock_);
        requests_.push_back(std::string(req.method_string()) + " " + std::string(req.target()));
        if (auto it = table_.find(std::string(req.target())); it != table_.end())
          answer = it->second;
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
      res.set(http::field::content_type, "application/octet-stream");
      res.keep_alive(false);
      res.body() = answer.body;
      if (answer.withLength)
        res.prepare_payload();
      else
        res.chunked(true);
      http::write(stream, res, ec);
      stream.shutdown(ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::map<std::string, Served> table_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

} // namespace vp::test
