#include "wires/signal/relay.hpp"

#include "obs/log/log.hpp"

namespace pn::signalling {

std::vector<std::vector<std::uint8_t>> relay_chunks(std::string_view text) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(kRelayChunkText, text.size() - at);
    const bool more = at + n < text.size();
    std::vector<std::uint8_t> chunk;
    chunk.reserve(n + 1);
    chunk.push_back(more ? 1 : 0);
    chunk.insert(chunk.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                 text.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(chunk));
    at += n;
  } while (at < text.size());
  return out;
}

ServerSignalTransport::ServerSignalTransport(std::shared_ptr<Client> client, std::string peer,
                                             Client::Registration registration)
    : client_(std::move(client)),
      peer_(std::move(peer)),
      registration_(std::move(registration)),
      recv_lock_(client_->executor()) {}

std::shared_ptr<ServerSignalTransport> ServerSignalTransport::open(std::shared_ptr<Client> client, std::string peer) {
  auto registration = client->register_relay(peer);
  return std::shared_ptr<ServerSignalTransport>(
      new ServerSignalTransport(std::move(client), std::move(peer), std::move(registration)));
}

ServerSignalTransport::~ServerSignalTransport() { client_->unregister_relay(peer_, registration_.id); }

asio::awaitable<Status> ServerSignalTransport::send(const ControlMessage& message) {
  auto text = message.to_json();
  if (!text) co_return fail(text.error());
  auto chunks = relay_chunks(*text);
  auto lock = client_->peer_send_lock(peer_);
  auto guard = co_await lock->lock();
  if (!guard) co_return fail(ErrorKind::Transport, "signal: not connected");
  for (auto& chunk : chunks) {
    auto sent = co_await client_->send_relay_chunk(peer_, std::move(chunk));
    if (!sent) co_return sent;
  }
  co_return Status{};
}

asio::awaitable<Result<ControlMessage>> ServerSignalTransport::recv() {
  auto guard = co_await recv_lock_.lock();
  if (!guard) co_return fail(PnError::cancelled());
  for (;;) {
    auto next = co_await registration_.queue->next();
    switch (next.kind) {
      case RelayQueue::Next::Kind::Closed: co_return fail(ErrorKind::Transport, "signal wire closed");
      case RelayQueue::Next::Kind::Cancelled: co_return fail(PnError::cancelled());
      case RelayQueue::Next::Kind::Overflowed:
        reassembly_.reset();
        co_return fail(ErrorKind::Protocol, "signal relay queue overflowed: a message from the peer was dropped");
      case RelayQueue::Next::Kind::Item: break;
    }
    if (next.item.peer_offline) {
      reassembly_.reset();
      co_return fail(ErrorKind::Transport, "signal: peer offline");
    }
    auto joined = reassembly_.take(next.item.chunk);
    if (!joined) co_return fail(joined.error());
    if (!*joined) continue;
    const std::string text = std::move(**joined);
    auto taken = take_received_line(text, kLogTarget);
    if (!taken) co_return fail(taken.error());
    if (*taken) co_return std::move(**taken);
  }
}

}  // namespace pn::signalling
