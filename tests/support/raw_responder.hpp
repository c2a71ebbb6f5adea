#pragma once
// A raw HTTP/1.1 responder on 127.0.0.1 for byte-exact client tests: it
// reads each request (head and Content-Length body, bounded), keeps its
// bytes, and answers with exactly the bytes a script gives, then keeps the
// connection, closes it, or stays silent.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pn::test {

struct RawRequest {
  std::string head;  // request line and headers, up to the blank line
  std::string body;
  std::size_t connection = 0;  // which accepted connection (from 1)
  // The first line, "GET /x HTTP/1.1".
  std::string request_line() const;
  // Header lines in the order sent, each "Name: value".
  std::vector<std::string> header_lines() const;
};

struct RawReply {
  std::string bytes;
  enum class After : std::uint8_t { Keep, Close, Silent } after = After::Keep;
};

class RawResponder {
 public:
  using Script = std::function<RawReply(const RawRequest&)>;
  explicit RawResponder(Script script);
  ~RawResponder();
  RawResponder(const RawResponder&) = delete;
  RawResponder& operator=(const RawResponder&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"
  std::size_t connections() const { return connections_.load(); }
  std::vector<RawRequest> requests() const;

  // "HTTP/1.1 {status} X\r\nContent-Length: {n}\r\n{extra}\r\n{body}"
  static std::string answer(int status, const std::string& body, const std::string& extra_headers = "");

 private:
  void accept_loop();
  void serve(int fd, std::size_t number);

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace pn::test
