// The core session as the SessionOwner of the control layer, the pairing
// service and the receive drivers, and as the host of the LAN candidate
// watchers.

#include <string>

#include "runtime/core_session/core_session.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "session/pair_state/pair_state_engine.hpp"

namespace pn {

namespace {

using control::lan_watch::CandidateProber;
using control::lan_watch::ConfirmedLanWire;
using ProberSlot = Mutex<std::shared_ptr<CandidateProber>>;

asio::awaitable<Status> same_account_receive(CoreSession& session, SameAccountReceiveInput input) {
  auto run = session.receive_drivers().run_same_account(std::move(input));
  co_return co_await std::move(run);
}

asio::awaitable<Status> nearby_receive(CoreSession& session, NearbyReceiveInput input) {
  auto run = session.receive_drivers().run_nearby(std::move(input));
  co_return co_await std::move(run);
}

// What the watchers probe through: whatever prober is installed when the
// probe starts. It holds the slot alone, so a watcher never keeps the
// session alive.
class SlotProber final : public CandidateProber {
 public:
  explicit SlotProber(std::shared_ptr<ProberSlot> slot) : slot_(std::move(slot)) {}

  asio::awaitable<Result<ConfirmedLanWire>> probe_candidates(std::vector<control::Candidate> candidates,
                                                             control::SessionId16 session_id,
                                                             crypto::SecretKey32 session_key) override {
    std::shared_ptr<CandidateProber> installed = *slot_->lock();
    if (!installed) co_return fail(ErrorKind::Internal, std::string(kCandidateProbeMissing));
    co_return co_await installed->probe_candidates(std::move(candidates), session_id, std::move(session_key));
  }

 private:
  std::shared_ptr<ProberSlot> slot_;
};

}  // namespace

// The engine asks the session weakly: its steps hold the engine, not the
// session, while they wait on the peer.
asio::awaitable<void> CoreSession::handle_pair_state_line(PairStateLine line) {
  return owner_task_step(pair_state_, &pair_state::PairStateEngine::handle_line, std::move(line));
}

asio::awaitable<void> CoreSession::run_pair_state_heartbeat(std::string peer_id, ControlTransportHandle transport) {
  return owner_task_step(pair_state_, &pair_state::PairStateEngine::run_heartbeat, std::move(peer_id),
                         std::move(transport));
}

asio::awaitable<Status> CoreSession::run_same_account_receive(SameAccountReceiveInput input) {
  return owner_task_step(shared_from_this(), &same_account_receive, std::move(input));
}

asio::awaitable<Status> CoreSession::run_nearby_receive(NearbyReceiveInput input) {
  return owner_task_step(shared_from_this(), &nearby_receive, std::move(input));
}

std::shared_ptr<CandidateProber> CoreSession::candidate_prober() {
  return std::make_shared<SlotProber>(candidate_prober_);
}

void CoreSession::set_candidate_prober(std::shared_ptr<CandidateProber> prober) {
  *candidate_prober_->lock() = std::move(prober);
}

}  // namespace pn
