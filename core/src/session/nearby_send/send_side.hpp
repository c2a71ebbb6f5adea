#pragma once
// What every host of a send works over: the program's seams and the other
// families' rungs, the session's parts, the peers service and the pair-state
// engine. A send's hosts hold it with what the seams gave them to hold.

#include <memory>

#include "session/nearby_send/context.hpp"
#include "session/pair_state/lines.hpp"
#include "session/peers/peers.hpp"

namespace pn::nearby_send {

struct SendSide {
  std::shared_ptr<SendSeams> seams;
  std::shared_ptr<SendRungs> rungs;
  SendDeps deps;
  std::shared_ptr<peers::Relations> relations;
  std::shared_ptr<peers::Keys> keys;
  std::shared_ptr<peers::Addresses> addresses;
  std::shared_ptr<pair_state::PairStateLines> pair_state;
};

// One send's hold on its side: none once the program is closing.
struct SendHold {
  std::shared_ptr<SendSide> side;
  std::shared_ptr<void> program;
  SendSide* operator->() const { return side.get(); }
};

}  // namespace pn::nearby_send
