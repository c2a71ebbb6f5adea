#pragma once
// The relay control transport: control messages to and from one peer
// through the signalling server. A message goes out as `send` frames of at
// most 48,000 bytes of its text each, behind a flag byte (1: more follow);
// the peer's `deliver` frames come back through the client's reader into
// this transport's queue. The newest transport registered for a peer
// receives; dropping one unregisters it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/async_runtime/async_mutex.hpp"
#include "ports/transports/control_transport.hpp"
#include "wires/signal/client.hpp"
#include "wires/signal/relay_reassembly.hpp"

namespace pn::signalling {

inline constexpr std::size_t kRelayChunkText = 48'000;

// The chunks one message text is sent as, flag byte first.
std::vector<std::vector<std::uint8_t>> relay_chunks(std::string_view text);

class ServerSignalTransport final : public ControlTransport {
 public:
  // Registers a new transport for the peer; never fails.
  static std::shared_ptr<ServerSignalTransport> open(std::shared_ptr<Client> client, std::string peer);
  ~ServerSignalTransport() override;

  // The whole message under the peer's send lock, so a second message to
  // the same peer waits instead of interleaving its chunks.
  asio::awaitable<Status> send(const ControlMessage& message) override;
  asio::awaitable<Result<ControlMessage>> recv() override;

  const std::string& peer() const { return peer_; }
  std::uint64_t registration_id() const { return registration_.id; }

 private:
  ServerSignalTransport(std::shared_ptr<Client> client, std::string peer, Client::Registration registration);

  const std::shared_ptr<Client> client_;
  const std::string peer_;
  const Client::Registration registration_;
  // Held by one receive at a time, with the reassembly.
  async_runtime::AsyncMutex recv_lock_;
  RelayReassembly reassembly_;
};

}  // namespace pn::signalling
