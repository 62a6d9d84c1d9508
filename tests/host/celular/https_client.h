#pragma once
// A phone as the tests see it: HTTPS requests to the phone server on loopback that trust exactly the
// server's own certificate and check its name, as a browser would after the user accepted it.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <string>

namespace vp::test {

struct HttpsReply {
  int status = 0;
  std::string contentType;
  std::string cacheControl;
  std::string body;
};

inline HttpsReply httpsRequest(unsigned short port, const std::string& certPem, const std::string& method,
                               const std::string& target, const std::string& body = {}) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.add_certificate_authority(asio::buffer(certPem));
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  beast::get_lowest_layer(stream).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16u << 20);
  http::read(stream, buffer, parser);
  auto& res = parser.get();
  HttpsReply out;
  out.status = res.result_int();
  out.contentType = std::string(res[http::field::content_type]);
  out.cacheControl = std::string(res[http::field::cache_control]);
  out.body = res.body();
  beast::error_code ec;
  beast::get_lowest_layer(stream).socket().close(ec);
  return out;
}

} // namespace vp::test
