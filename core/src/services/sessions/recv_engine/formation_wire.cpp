#include "services/sessions/recv_engine/formation_wire.hpp"

namespace pn::sessions::recv_engine {

asio::awaitable<Status> FormationWire::send(const ControlMessage& message) {
  auto op = inner_->send(message);
  co_return co_await std::move(op);
}

asio::awaitable<Result<ControlMessage>> FormationWire::recv() {
  for (;;) {
    auto op = inner_->recv();
    Result<ControlMessage> got = co_await std::move(op);
    if (!got) co_return got;
    switch (got->kind()) {
      case control::ControlKind::PeerWifiForming:
      case control::ControlKind::PeerWifiCreds:
      case control::ControlKind::Candidates:
        co_return got;
      default:
        set_aside_.lock()->push_back(std::move(*got));
    }
  }
}

std::vector<ControlMessage> FormationWire::take_set_aside() { return std::exchange(*set_aside_.lock(), {}); }

}  // namespace pn::sessions::recv_engine
