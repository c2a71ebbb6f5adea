#pragma once
// The HTTPS client the account server is reached through: HTTP/1.1 with a
// keep-alive pool, TLS verified against the system trust store (OpenSSL's
// default paths, which honour SSL_CERT_FILE), redirects never followed. One
// client runs its connections on a thread of its own, so a handle may be
// shared by every caller of the process; Beast stays inside client.cpp.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"

namespace pn::server_api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientSettings {
  // From writing the request to the end of the answer.
  std::chrono::milliseconds total_timeout{30'000};
  // TCP connect and TLS handshake together.
  std::chrono::milliseconds connect_timeout{10'000};
  // A pooled connection unused this long is closed.
  std::chrono::milliseconds idle_timeout{90'000};
  int keepalive_idle_s = 15;
  int keepalive_interval_s = 15;
  int keepalive_probes = 3;
  std::size_t header_cap = 64 * 1024;
  HeaderList default_headers{{"Accept", "*/*"}};
  std::string thread_name = "pn-http";
  // Tests only: runs on the client's thread after each answer has been
  // handed to its caller.
  std::function<void()> after_handoff;
};

enum class Method : std::uint8_t { Get, Post, Put, Delete };

// A request body pulled piece by piece while the request is written, on
// the client's thread. An empty piece ends it; an error text aborts the
// request. Each piece stays valid until the next pull.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual std::expected<std::span<const std::uint8_t>, std::string> next() = 0;
};

// Bytes held in memory as one piece.
std::shared_ptr<BodyStream> bytes_body(std::string bytes);

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  HeaderList headers;  // sent in this order, after Host and the defaults not overridden
  std::optional<std::string> body;
  // In place of `body`: the stream and the length the request declares; a
  // stream that ends short of it or runs past it fails the request unsent.
  std::shared_ptr<BodyStream> body_stream;
  std::uint64_t body_length = 0;
  std::size_t body_cap = 4 * 1024 * 1024;
  // In place of the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> total_timeout;
};

struct HttpAnswer {
  std::uint16_t status = 0;
  HeaderList headers;  // in the order received
  std::string body;
  // Every value of a header, its name matched case-insensitively.
  std::vector<std::string_view> values(std::string_view name) const;
};

// A failure of the client itself (building the request, connecting, TLS,
// sending, waiting for or reading the answer).
struct ClientError {
  std::string text;  // without the request URL
  bool timeout = false;
  bool connect = false;
  std::string url;  // the request URL the error names
};

struct RequestFailure {
  // BodyCap: the answer's body, announced or decoded, passed the cap.
  enum class What : std::uint8_t { Client, BodyCap } what = What::Client;
  ClientError error;
};

using RequestOutcome = std::expected<HttpAnswer, RequestFailure>;

// A value Beast would send as given but HTTP does not allow: a control byte
// (tab aside) or DEL.
bool valid_header_value(std::string_view value);
bool valid_header_name(std::string_view name);

class HttpClient {
 public:
  // The TLS configuration (the trust store, and SSL_CERT_FILE when set) and
  // the client's thread; the error's text is what the slot keeps.
  static Result<std::shared_ptr<HttpClient>> build(ClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request on a pooled or new connection. The caller may abandon it
  // (cancellation reaches the client's thread); the handle must outlive it.
  boost::asio::awaitable<RequestOutcome> request(HttpRequest request);

  const ClientSettings& settings() const;
  // Connections parked for reuse (read on the client's thread; for tests).
  std::size_t idle_connections();

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pn::server_api
