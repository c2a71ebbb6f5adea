/*
 * Carries data-channel requests into the session's engine and decides when a prepare may get
 * there. A prepare is checked and parsed, its files are registered in the shared state, and only
 * then does the engine answer it. The gated handler puts the user's consent between parsing and
 * registering, while the ungated one announces the session to its listener. The completion loop
 * reads the same shared state from its side, so registration and snapshots go through the files
 * lock.
 */
#include "services/nearby/recv/webrtc_handlers.hpp"

#include <algorithm>
#include <set>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "platform/async_runtime/async_mutex.hpp"
#include "platform/async_runtime/safe_runtime.hpp"

namespace pn::nearby::recv::webrtc::handlers {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kHandlerTarget = "pn::svc::nearby";

// Asks at most one question at a time: the consent lock is held across the wait for the user, and
// the decision is kept for the handler's lifetime.
class GatedHandler final : public EngineChannel {
 public:
  // Base classes are initialized first, so the engine is copied out of common before common is
  // moved into the member.
  GatedHandler(HandlerCommon common, ConsentGate gate, asio::any_io_executor executor)
      : EngineChannel(common.engine), common_(std::move(common)), gate_(std::move(gate)), consent_lock_(executor) {}

  asio::awaitable<transfer::PrepareAnswer> prepare(transfer::PrepareUploadBody body) override {
    // Checked before the lock, so an offer over the limits is refused at once instead of queueing
    // behind an open question.
    if (auto limits = transfer::check_prepare_limits(body.files); !limits) co_return std::unexpected(limits.error());
    // Held to the end of this request: a second prepare waits for the
    // decision and follows it.
    auto locking = consent_lock_.lock();
    auto guard = co_await std::move(locking);
    if (!guard) co_return std::unexpected(std::string("consent wait cancelled"));
    // A rejection is final for this handler: later prepares are refused without parsing their
    // files or asking again.
    if (state_ == ConsentState::Rejected) co_return std::unexpected(std::string(kRejectedByReceiver));
    auto files = transfer::parse_offered_files(body.files);
    if (!files) co_return std::unexpected(files.error());
    if (state_ == ConsentState::Accepted) {
      // Tracked like the first prepare's files, so the completion loop
      // finalizes them too and does not end before they arrive.
      register_offered_files(*common_.shared, *files);
      co_return async_runtime::run_blocking([&] { return engine_prepare(body); });
    }
    sessions::ConsentRequest req;
    req.session = common_.session;
    req.files = *files;
    // The registry compares ids as hex text, and the set folds a file listed twice into one entry.
    for (const auto& f : *files) req.file_ids.insert(encoding::to_hex(f.file_id));
    const sessions::ConsentKey key{gate_.peer_device_id, common_.session_id};
    // The key joins peer and session, so an acceptance is not carried over to another session of
    // the same peer. Without a registry or a clock the user is asked.
    if (gate_.registry && gate_.clock && gate_.registry->accepted_before(key, req.file_ids, gate_.clock->monotonic_ms())) {
      // This session's earlier channel was accepted: the sender goes on
      // where it left off, unasked.
      state_ = ConsentState::Accepted;
      log::info(kHandlerTarget, "consent already given to this session on an earlier channel");
      register_offered_files(*common_.shared, *files);
      co_return async_runtime::run_blocking([&] { return engine_prepare(body); });
    }
    // Copied because the request is moved into the consent wait, and the ids are needed again to
    // note the acceptance.
    const std::set<std::string> asked_about = req.file_ids;
    req.table = gate_.table;
    req.peer_name = gate_.peer_device_id;
    req.quick_share = gate_.quick_share;
    req.registry = gate_.registry;
    req.listener = gate_.listener;
    req.key = key;
    req.session_key = gate_.session_key;
    req.clock = gate_.clock;
    auto wait = sessions::await_consent(std::move(req));
    auto declined = co_await std::move(wait);
    // An error is not a decision. The state stays Undecided, so the next prepare asks again.
    if (!declined) co_return std::unexpected(declined.error().message());
    // The result is true for a refusal, so the sense is turned around here.
    state_ = *declined ? ConsentState::Rejected : ConsentState::Accepted;
    log::info(kHandlerTarget, {{"outcome", *declined ? "Rejected" : "Accepted"}}, "consent gate fired");
    if (*declined) {
      // Tells the completion loop to stop; it reads this flag at the start of a round. The files
      // were never registered, so none is finalized.
      common_.shared->rejected.store(true);
      co_return std::unexpected(std::string(kRejectedByReceiver));
    }
    // Recorded with the time and the ids asked about, so a later handler for the same peer and
    // session can find it.
    if (gate_.registry && gate_.clock) gate_.registry->note_accepted(key, asked_about, gate_.clock->monotonic_ms());
    register_offered_files(*common_.shared, *files);
    co_return async_runtime::run_blocking([&] { return engine_prepare(body); });
  }

 private:
  HandlerCommon common_;
  ConsentGate gate_;
  async_runtime::AsyncMutex consent_lock_;
  ConsentState state_ = ConsentState::Undecided;  // under the consent lock
};

// Takes prepares without asking. They are not serialized here, so the once-only announcement rests
// on an atomic flag instead of a lock.
class UngatedHandler final : public EngineChannel {
 public:
  UngatedHandler(HandlerCommon common, std::shared_ptr<IncomingSessionListener> listener)
      : EngineChannel(common.engine), common_(std::move(common)), listener_(std::move(listener)) {}

  asio::awaitable<transfer::PrepareAnswer> prepare(transfer::PrepareUploadBody body) override {
    if (auto limits = transfer::check_prepare_limits(body.files); !limits) co_return std::unexpected(limits.error());
    auto files = transfer::parse_offered_files(body.files);
    if (!files) co_return std::unexpected(files.error());
    register_offered_files(*common_.shared, *files);
    // The exchange lets exactly one prepare through, even when two run at once. The flag is set
    // even if there is no listener.
    if (!announced_.exchange(true) && listener_) {
      CommittedOffsets offsets;
      // Every file is announced as starting from 0; the engine has not yet been asked about this
      // prepare.
      for (const auto& f : *files) offsets[encoding::to_hex(f.file_id)] = 0;
      IncomingSessionInfo info{common_.session.session_id, common_.session.sender_device_id,
                               common_.session.sender_name};
      auto metas = sessions::file_metas(*files);
      async_runtime::run_blocking(
          [&] { listener_->on_session_started(std::move(info), std::move(metas), std::move(offsets)); });
    }
    co_return async_runtime::run_blocking([&] { return engine_prepare(body); });
  }

 private:
  HandlerCommon common_;
  std::shared_ptr<IncomingSessionListener> listener_;
  std::atomic<bool> announced_{false};
};

}  // namespace

void register_offered_files(WebrtcRecvShared& shared, const std::vector<NearbyFileDesc>& files) {
  // Held to the end, so a snapshot cannot see a half-registered list. The offered lock is taken
  // inside it, and taking the two in the opposite order elsewhere could deadlock.
  auto held = shared.files.lock();
  if (shared.history) {
    // The history takes the whole list, so a later prepare adds to what an
    // earlier one offered instead of replacing it.
    auto offered = shared.offered.lock();
    for (const auto& f : files) {
      // Matched by file id: after a prepare of A and B, one of B and C leaves A, B, C in the
      // history, with B's newer entry in its old place.
      auto same = [&](const NearbyFileDesc& o) { return o.file_id == f.file_id; };
      if (auto it = std::find_if(offered->begin(), offered->end(), same); it != offered->end())
        *it = f;
      else
        offered->push_back(f);
    }
    shared.history->set_offered_files(*offered);
  }
  for (const auto& f : files)
    held->insert_or_assign(encoding::to_hex(f.file_id), std::pair{f.file_name, std::uint64_t(f.block_hashes.size())});
}

// Returns copies, so the completion loop can await while working through the list without holding
// the lock. A file registered meanwhile shows up in the next snapshot.
std::vector<OfferedFile> snapshot_files(WebrtcRecvShared& shared) {
  std::vector<OfferedFile> out;
  auto held = shared.files.lock();
  out.reserve(held->size());
  for (const auto& [id, entry] : *held) out.push_back({id, entry.first, entry.second});
  return out;
}

transfer::PrepareAnswer EngineChannel::engine_prepare(const transfer::PrepareUploadBody& body) {
  return engine_->prepare(body);
}

// The plain form has neither limit check nor consent nor registration; the gated and ungated
// handlers override it to add their own steps.
asio::awaitable<transfer::PrepareAnswer> EngineChannel::prepare(transfer::PrepareUploadBody body) {
  co_return async_runtime::run_blocking([&] { return engine_prepare(body); });
}

asio::awaitable<transfer::Answer> EngineChannel::upload(transfer::UploadRequest request) {
  // Only the answer part of the engine's result goes back to the channel. The request's payload is
  // a view, so the caller's frame must stay alive until this completes.
  co_return async_runtime::run_blocking([&] { return engine_->upload(request).answer; });
}

asio::awaitable<std::uint64_t> EngineChannel::pass_through_pair(std::uint64_t first, std::uint64_t second) {
  // Called directly, outside the blocking section the other engine calls here use, so it runs on
  // the coroutine's own thread.
  co_return engine_->pass_through_pair(first, second);
}

asio::awaitable<transfer::Answer> EngineChannel::stream_begin(transfer::StreamBeginRequest request) {
  co_return async_runtime::run_blocking([&] { return engine_->stream_begin(request); });
}

asio::awaitable<std::uint64_t> EngineChannel::pass_through_one(std::uint64_t arg) {
  co_return engine_->pass_through_one(arg);
}

std::shared_ptr<ChannelRequestHandler> make_gated_handler(HandlerCommon common, ConsentGate gate,
                                                          asio::any_io_executor executor) {
  return std::make_shared<GatedHandler>(std::move(common), std::move(gate), std::move(executor));
}

std::shared_ptr<ChannelRequestHandler> make_ungated_handler(HandlerCommon common,
                                                            std::shared_ptr<IncomingSessionListener> listener) {
  return std::make_shared<UngatedHandler>(std::move(common), std::move(listener));
}

}  // namespace pn::nearby::recv::webrtc::handlers
