#pragma once
// What the data-plane server's connections share, and the narrow pieces the
// routes see of a connection: the rest of a streamed body and a way to run
// blocking registry work off the connection's worker thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "transports/lan/server/gate.hpp"
#include "transfer/upload_registry.hpp"

namespace boost::asio::ssl {
class context;
}

namespace pn::transports::lan {

// The body bytes of the current request not yet taken.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual std::uint64_t remaining() const = 0;
  // Fills `into` with the next body bytes: first what came with the head,
  // then reads of at most 262,144 bytes, each within 60 s. Transport "data
  // read stalled", "early eof"; InvalidArgument without reading when more is
  // asked than remains.
  virtual boost::asio::awaitable<Status> read_exact(std::span<std::uint8_t> into) = 0;
};

// Runs a blocking job elsewhere and waits for it; false when it was dropped
// (the server is going away). The caller keeps the job alive until then.
class Offload {
 public:
  virtual ~Offload() = default;
  virtual boost::asio::awaitable<bool> run(std::function<void()>& job) = 0;
  // Runs a job the caller would only wait for on the caller's own thread: no
  // hand-off to another thread and back. Should it block for long, another
  // thread takes over the worker's other connections meanwhile.
  virtual void run_here(std::function<void()>& job);
};

struct RouteReply {
  int status = 200;
  std::string body;
  bool keep_open = true;
};

struct ServerContext {
  std::shared_ptr<UploadRegistry> registry;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Offload> offload;
  std::shared_ptr<ConnectionGate> gate;
  std::shared_ptr<BodyBudget> body_budget;
};

}  // namespace pn::transports::lan
