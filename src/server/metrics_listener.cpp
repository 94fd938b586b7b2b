#include "server/metrics_listener.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <span>
#include <thread>

#include "http/request_context.h"
#include "http/router.h"
#include "http/status.h"
#include "platform/listener.h"
#include "server/wire.h"
#include "text/ascii.h"
#include "text/system_reason.h"
#include "text/url.h"

namespace quenlith::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kPath = "/metrics";
constexpr std::string_view kGet = "GET";
constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kNotFoundType = "text/plain; charset=utf-8";
constexpr std::string_view kNotFoundPage = "404 page not found";
constexpr int kContentTooLarge = 413;
constexpr std::string_view kBodyRefused = "413 a request to this listener carries no body";
// What is read, at most, of what a client sends after its answer, before the connection closes.
constexpr std::size_t kDrainChunk = 4096;
constexpr std::size_t kDrainLimit = std::size_t{1} << 20;
// A scraper that stalls longer than this loses its connection, so the next one gets a turn.
constexpr auto kConnectionLimit = std::chrono::seconds(10);

// "host:port" with the host in brackets when it is an IPv6 address.
Result<std::pair<std::string, std::string>> SplitAddress(std::string_view address) {
  auto split = text::SplitHostAndPort(address);
  if (!split) {
    const bool unbracketed_ipv6 =
        !address.starts_with('[') && address.find(':') != address.rfind(':');
    return Fail(unbracketed_ipv6 ? "an IPv6 host must be in brackets" : "expected host:port");
  }
  if (split->host.empty() || split->port.empty()) return Fail("expected host:port");
  const std::string& port = split->port;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Fail("not a port: " + port);
  }
  return std::pair{std::move(split->host), std::move(split->port)};
}

std::string Lowered(const beast::error_code& ec) { return text::SystemReason(ec.message()); }

// The one route: GET /metrics.
http::Router MetricsRoutes(const metrics::Metrics& metrics) {
  http::Router router;
  router.Get(std::string(kPath), [&metrics](http::RequestContext& context) {
    context.Data(http::status::kOk, kContentType, metrics.Exposition());
  });
  return router;
}

// The whole answer to `request`, after which the connection closes: the route's answer, 405 for
// another method on its path, the not-found page for any other path. The path is the target
// up to its "?" as received, not decoded. The page goes out whole even for HEAD.
std::string Answer(const http::Router& router, const bhttp::request<bhttp::empty_body>& request) {
  const std::string_view target = request.target();
  http::Request routed;
  routed.method = std::string(request.method_string());
  routed.target = std::string(target);
  routed.path = std::string(target.substr(0, target.find('?')));
  routed.version = static_cast<int>(request.version());
  const unsigned version = request.version();
  std::string out;
  if (const http::Handler* handler = router.Find(routed.method, routed.path)) {
    http::RequestContext context(std::move(routed));
    (*handler)(context);
    const http::Response& answer = context.response();
    const std::array fields{Field{"Content-Type", answer.content_type}};
    AppendClosingAnswer(out, version, answer.status,
                        std::span(fields).first(answer.content_type.empty() ? 0 : 1), answer.body);
  } else if (router.Find(kGet, routed.path) != nullptr) {
    const std::array fields{Field{"Allow", kGet}};
    AppendClosingAnswer(out, version, http::status::kMethodNotAllowed, fields, {});
  } else {
    const std::array fields{Field{"Content-Type", kNotFoundType}};
    AppendClosingAnswer(out, version, http::status::kNotFound, fields, kNotFoundPage);
  }
  return out;
}

// The answer to a request that carries a body: 413, and the connection closes.
std::string BodyRefusal(unsigned version) {
  std::string out;
  const std::array fields{Field{"Content-Type", kNotFoundType}};
  AppendClosingAnswer(out, version, kContentTooLarge, fields, kBodyRefused);
  return out;
}

}  // namespace

class MetricsListener::Impl {
 public:
  Impl(std::string address, const metrics::Metrics& metrics)
      : address_(std::move(address)), router_(MetricsRoutes(metrics)) {}

  ~Impl() {
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Result<void> Start() {
    auto failed = [this](const std::string& why) {
      return Fail("cannot listen on metrics address \"" + address_ + "\": " + why);
    };
    auto parts = SplitAddress(address_);
    if (!parts) return failed(parts.error().message);
    beast::error_code ec;
    tcp::resolver resolver(context_);
    const auto endpoints = resolver.resolve(
        parts->first, parts->second, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || endpoints.empty()) return failed(ec ? Lowered(ec) : "no address");
    const tcp::endpoint endpoint = endpoints.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec && platform::ListenerReusesAddress()) {
      acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return failed(Lowered(ec));
    DoAccept();
    thread_ = std::thread([this] { context_.run(); });
    return {};
  }

 private:
  void DoAccept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) Serve(std::move(socket));
      DoAccept();
    });
  }

  struct Exchange {
    explicit Exchange(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::empty_body> parser;
    std::string answer;
    std::array<char, kDrainChunk> drained{};
    std::size_t drained_bytes = 0;
  };

  // One request, one answer, then the connection closes. A request that cannot be read gets no
  // answer; one that carries a body (no route here takes one) gets 413 without it being read.
  void Serve(tcp::socket socket) {
    auto exchange = std::make_shared<Exchange>(std::move(socket));
    exchange->parser.header_limit(kRequestHeadLimit);
    exchange->stream.expires_after(kConnectionLimit);
    bhttp::async_read_header(exchange->stream, exchange->buffer, exchange->parser,
                             [this, exchange](beast::error_code ec, std::size_t) {
                               if (ec) return;
                               const auto& parser = exchange->parser;
                               if (parser.chunked() || parser.content_length().value_or(0) > 0) {
                                 exchange->answer = BodyRefusal(parser.get().version());
                               } else {
                                 exchange->answer = Answer(router_, parser.get());
                               }
                               net::async_write(exchange->stream, net::buffer(exchange->answer),
                                                [exchange](beast::error_code, std::size_t) {
                                                  beast::error_code ignored;
                                                  exchange->stream.socket().shutdown(
                                                      tcp::socket::shutdown_send, ignored);
                                                  Drain(exchange);
                                                });
                             });
  }

  // Reads what the client still sends until it closes, so that closing with unread bytes (a
  // body) does not reset the connection before the client has read the answer. Bounded by the
  // connection's time limit and kDrainLimit.
  static void Drain(const std::shared_ptr<Exchange>& exchange) {
    exchange->stream.async_read_some(net::buffer(exchange->drained),
                                     [exchange](beast::error_code ec, std::size_t got) {
                                       exchange->drained_bytes += got;
                                       if (ec || exchange->drained_bytes > kDrainLimit) return;
                                       Drain(exchange);
                                     });
  }

  std::string address_;
  http::Router router_;
  net::io_context context_{1};
  tcp::acceptor acceptor_{context_};
  std::thread thread_;
};

MetricsListener::MetricsListener(std::string address, const metrics::Metrics& metrics)
    : impl_(std::make_unique<Impl>(std::move(address), metrics)) {}

MetricsListener::~MetricsListener() = default;

Result<void> MetricsListener::Start() { return impl_->Start(); }

}  // namespace quenlith::server
