/*
 * Serves scripted replies over loopback sockets. One thread accepts connections and starts a
 * worker for each; a worker gathers bytes until it has a whole request, records it, then sends
 * what the script returns. Waits for input poll a shared stop flag, which lets the destructor join
 * the threads before it closes the listener. One mutex guards both the recorded requests and the
 * list of workers.
 */
#include "support/raw_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace pn::test {
namespace {

constexpr std::size_t kHeadCap = 256 * 1024;
constexpr std::size_t kBodyCap = 8 * 1024 * 1024;

// Waits up to 100 ms for the fd to be readable; false on stop.
bool readable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // A timeout gives 0 and goes round again, so a stop is noticed within about 100 ms. A hang-up
    // also counts as readable; the recv that follows then reports it.
    const int r = ::poll(&p, 1, 100);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that would end the
    // test process. A send may take only part of the bytes, hence the offset.
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::size_t content_length(const std::string& head) {
  std::istringstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The request line goes through the same test, but a colon in it gives a name like "get http",
    // which does not match.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // The first match wins. strtoull skips the space after the colon, so "Content-Length: 12"
    // gives 12, and a value without digits gives 0.
    if (name == "content-length") return std::strtoull(line.c_str() + colon + 1, nullptr, 10);
  }
  return 0;
}

}  // namespace

std::string RawRequest::request_line() const { return head.substr(0, head.find("\r\n")); }

std::vector<std::string> RawRequest::header_lines() const {
  std::vector<std::string> out;
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    // The head is stored without its final blank line, so the last header has no line end after it
    // and runs to the end of the string.
    const std::size_t next = head.find("\r\n", at + 2);
    out.push_back(head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2));
    at = next;
  }
  return out;
}

RawResponder::RawResponder(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
    std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  // The bind asked for port 0, so the kernel chose a free one, read back here.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawResponder::~RawResponder() {
  stop_ = true;
  // The acceptor goes first because it is the only thread that adds workers; after this join the
  // list can be walked without the lock.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listener_);
}

std::string RawResponder::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RawRequest> RawResponder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string RawResponder::answer(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra_headers + "\r\n" + body;
}

void RawResponder::accept_loop() {
  while (readable(listener_, stop_)) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::size_t number = ++connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void RawResponder::serve(int fd, std::size_t number) {
  std::string buf;
  char chunk[16384];
  bool open = true;
  while (open) {
    // One request: the head, then its body.
    std::size_t head_end;
    // buf outlives one request, so bytes of a following request that arrived early are searched
    // before anything more is received.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kHeadCap || !readable(fd, stop_)) {
        ::close(fd);
        return;
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    RawRequest req;
    req.head = buf.substr(0, head_end);
    req.connection = number;
    // Without a Content-Length this is 0 and the body stays empty; the cap bounds what one request
    // can make the worker hold.
    const std::size_t want = std::min(content_length(req.head), kBodyCap);
    buf.erase(0, head_end + 4);
    while (buf.size() < want) {
      if (!readable(fd, stop_)) {
        ::close(fd);
        return;
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    req.body = buf.substr(0, want);
    buf.erase(0, want);
    {
      // Recorded before the script runs, so a client that has its reply finds its request in
      // requests(). The lock is released first, which lets the script call requests() itself.
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    const RawReply reply = script_(req);
    send_all(fd, reply.bytes);
    if (reply.after == RawReply::After::Close) open = false;
    if (reply.after == RawReply::After::Silent) {
      // Holds the connection without a word until the test ends.
      while (readable(fd, stop_)) {
        // Input is read and thrown away, so that the client's close is noticed as well as the
        // stop.
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) break;
      }
      open = false;
    }
  }
  ::close(fd);
}

}  // namespace pn::test
