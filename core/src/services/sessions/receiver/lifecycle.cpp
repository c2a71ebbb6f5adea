/*
 * Runs the nearby receiver from start to stop and keeps the one running instance in a
 * mutex-guarded slot. A start raises the open-file limit, brings up the data plane, binds the
 * control listener, spawns the accept loop and only then fills the slot and the registry. The
 * adapter given to the registry shares the receiver, server and health objects with the slot's
 * record, so both act on the same live state. A stop empties the slot first, then sets the shared
 * stop flag, wakes the accept loop, stops the data plane and waits for the loop's end signal.
 */
#include "services/sessions/receiver/lifecycle.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/net/socket_addr.hpp"
#include "platform/posix/scratch.hpp"
#include "services/sessions/receiver/session_errors.hpp"
#include "services/sessions/receiver/upload_data_path.hpp"
#include "transports/lan/control_net.hpp"
#include "transports/lan/server/start.hpp"

namespace pn::sessions::lifecycle {

namespace {

using K = SessionError::Kind;

// Clears the start-in-progress mark however the start ends.
struct StartingMark {
  // Held by reference, so the mark must not outlive the slot that owns the flag.
  std::atomic<bool>& flag;
  ~StartingMark() { flag.store(false); }
};

// Every file a session offers stays open from its prepare until it is saved,
// and a session may offer 4096: the usual soft limit of 1024 open files
// would refuse the prepare of a session of a thousand. The hard limit is
// the system's word on what this process may hold.
void raise_open_file_limit() {
  rlimit lim{};
  // A limit that can't be read, or a soft limit already at the hard one, leaves nothing to raise.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t before = lim.rlim_cur;
  // An unlimited hard limit is still capped by the kernel (nr_open, 2^20 by default).
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, rlim_t{1} << 20);
  // The cap can fall below the current soft limit: with 2000000 open files allowed and an
  // unlimited hard limit the minimum is 1048576, and setting that would lower the limit. From 1024
  // with a hard limit of 524288 it goes on and sets 524288.
  if (lim.rlim_cur <= before) return;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::debug(log_targets::svc_sessions, {{"soft", std::to_string(before)}}, "could not raise the open-file limit");
    return;
  }
  log::debug(log_targets::svc_sessions, {{"was", std::to_string(before)}, {"now", std::to_string(lim.rlim_cur)}},
             "raised the open-file limit to the hard limit");
}

// The running receiver as the registry lists it.
class SlotReceiver final : public LiveReceiver {
 public:
  SlotReceiver(std::shared_ptr<NearbyReceiver> receiver, std::shared_ptr<transports::lan::DataPlaneServer> server,
               std::shared_ptr<ListenerHealth> health)
      : receiver_(std::move(receiver)), server_(std::move(server)), health_(std::move(health)) {}

  std::shared_ptr<ListenerHealth> control_health() override { return health_; }
  // Port 0 is taken to mean that the server has no bound address, and is reported as none.
  std::optional<PeerAddr> data_local_addr() override {
    const auto addr = server_->local_addr();
    if (addr.port() == 0) return std::nullopt;
    return addr;
  }
  void request_data_rebind() override { server_->request_rebind(); }

  // Collects the matching records under the table's lock and flags them after it is released; the
  // shared pointers keep a record alive even if it leaves the table in between. A session whose
  // peer id is empty matches no list.
  void stop_sessions_of(const std::vector<std::string>& peer_device_ids) override {
    std::vector<std::shared_ptr<ReceiveSessionRecord>> kept;
    {
      auto table = receiver_->sessions.lock();
      for (const auto& [_, record] : *table)
        if (!record->peer_device_id.empty() &&
            std::find(peer_device_ids.begin(), peer_device_ids.end(), record->peer_device_id) != peer_device_ids.end())
          kept.push_back(record);
    }
    for (const auto& record : kept) record->local_cancel.exchange(1);
  }

  std::vector<SessionCounts> session_counts() override {
    std::vector<std::pair<std::string, std::shared_ptr<ReceiveSessionRecord>>> records;
    {
      auto table = receiver_->sessions.lock();
      records.assign(table->begin(), table->end());
    }
    // Each session's own locks are taken after the table's is released.
    std::vector<SessionCounts> out;
    // Both guards are temporaries that last to the end of the statement, so the completed lock is
    // taken first and still held when the failed lock is taken. Code that needs both must keep
    // this order.
    for (const auto& [id, record] : records)
      out.push_back({id, record->completed.lock()->size(), record->failed.lock()->size()});
    return out;
  }

  // The whole window is replaced under its lock; nothing of an earlier notice is merged into it.
  void replace_rotation_notice(const ReceiverRotationNotice& notice) override {
    *receiver_->transition.lock() =
        TransitionWindow{notice.kept_device_pubs, notice.old_account_pub, notice.removed_device_pub, notice.deadline_ms};
  }

 private:
  std::shared_ptr<NearbyReceiver> receiver_;
  std::shared_ptr<transports::lan::DataPlaneServer> server_;
  std::shared_ptr<ListenerHealth> health_;
};

}  // namespace

Result<RunningNearbyReceiver> ReceiverSlot::start(ReceiverStart s, boost::asio::any_io_executor executor) {
  {
    // With a receiver in the slot the check stops there and leaves the flag alone. Otherwise the
    // exchange lets exactly one of several racing starts through.
    auto slot = slot_.lock();
    // Two starts racing each other: the second one fails as if the first had finished.
    if (*slot || starting_.exchange(true)) return fail(session_err(K::ReceiverAlreadyRunning));
  }
  // Built only after this call has won the flag, so a refused start can't clear the winner's mark.
  // It is destroyed on return, when a successful start has already filled the slot, which leaves
  // no gap for another start.
  StartingMark mark{starting_};
  raise_open_file_limit();

  transports::lan::DataPlaneStart dp;
  dp.bind_ip = s.ports.bind_ip;
  dp.port = s.ports.data;
  dp.cert_der = s.tls_cert_der;
  dp.key_der = std::move(s.tls_key_der);
  dp.clock = s.receiver->clock;
  // Partial files beside their destination: the final move is a rename on
  // the same file system, and a large file fits wherever it is saved.
  dp.scratch_root = s.scratch_root;
  if (s.scratch_root.empty()) {
    dp.partial_root = s.download_dir / transports::lan::kPartialDirName;
    // What an earlier run that did not end cleanly left there.
    platform::posix::reclaim_scratch_dirs(dp.partial_root, *s.receiver->clock, ::getpid(), s.ended_processes);
  }
  auto started = transports::lan::start_dataplane_server(std::move(dp));
  if (!started) return fail(started.error());
  auto [bound, server] = std::move(*started);
  auto data_path = std::make_shared<UploadDataPath>(server, server->registry());
  s.receiver->data_path = data_path;
  s.receiver->inband_delegate = data_path;
  s.receiver->download_dir = s.download_dir;
  s.receiver->session_listener = s.session_listener;
  s.receiver->incoming_listener = s.incoming_listener;
  auto health = std::make_shared<ListenerHealth>();

  transports::lan::ControlNet net;
  auto listener = net.bind_listener(executor, boost::asio::ip::tcp::endpoint(s.ports.bind_ip, s.ports.control));
  // The data plane is already listening here, so each failure from now on has to stop it before
  // returning.
  if (!listener) {
    server->stop();
    return fail(listener.error());
  }
  // Asked of the socket rather than taken from the request: if port 0 was requested, this is the
  // port the system chose.
  auto local = (*listener)->local_addr();
  if (!local) {
    server->stop();
    return fail(local.error());
  }
  health->set_addr(*local);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto accept_end = std::make_shared<AcceptLoopEnd>();
  s.context->download_dir = s.download_dir;
  accept::AcceptShared shared;
  shared.context = s.context;
  shared.current_context = s.current_context;
  shared.receiver = s.receiver;
  shared.health = health;
  shared.pairing = s.pairing;
  shared.stop = stop;
  shared.clock = s.receiver->clock;
  shared.executor = executor;
  // The related device's answer comes first, then the data plane's registry. The weak pointer
  // keeps the accept loop from holding the server alive; once the server is gone, the lookup finds
  // nobody.
  shared.peer_at = [related = std::move(s.related_at), data = std::weak_ptr<transports::lan::DataPlaneServer>(server)](
                       const boost::asio::ip::address& a) -> std::optional<std::string> {
    if (related)
      if (auto peer = related(a)) return peer;
    if (auto srv = data.lock()) return srv->registry().peer_at(a.to_string());
    return std::nullopt;
  };
  // The completion handler ignores the exception but raises the signal either way, so a loop that
  // ended by throwing doesn't make a stop wait out its limit.
  boost::asio::co_spawn(boost::asio::make_strand(executor), accept::run_accept_loop(std::move(shared), *listener),
                        [accept_end](std::exception_ptr) { accept_end->set(); });

  RunningNearbyReceiver running{s.download_dir, bound, *local, s.receiver, s.session_listener, s.incoming_listener,
                                server, health, stop, accept_end};
  auto live = std::make_shared<SlotReceiver>(s.receiver, server, health);
  *slot_.lock() = Held{running, live};
  if (s.receivers) s.receivers->register_receiver(live);
  log::info(log_targets::svc_sessions, "nearby receiver started: data plane on {}, control on {}",
            transports::lan::addr_text(bound), transports::lan::addr_text(*local));
  return running;
}

Result<NearbyReceiverContext> ReceiverSlot::running_context() {
  auto slot = slot_.lock();
  if (!*slot) return fail(session_err(K::NoNearbyReceiver));
  // Filled by position: the two endpoints have the same type, so exchanging them would still
  // compile. The shared pointers are copied, so the context stays valid after a stop, though its
  // listeners are then closed.
  const auto& r = (*slot)->running;
  return NearbyReceiverContext{r.download_dir,      r.bound_addr,        r.receiver,
                               r.session_listener, r.incoming_listener, r.control_addr};
}

// False while a start is still in progress, although a second start would already be refused.
bool ReceiverSlot::running() { return slot_.lock()->has_value(); }

void ReceiverSlot::stop() {
  std::optional<Held> held;
  {
    auto slot = slot_.lock();
    // Moving from an optional leaves it engaged, hence the reset. The lock is released before the
    // waits below, so other callers aren't blocked by them.
    held = std::move(*slot);
    slot->reset();
  }
  if (!held) return;
  RunningNearbyReceiver& running = held->running;
  // Set before the wake-up, so that the woken loop finds the stop already requested.
  running.stop->store(true);
  // The accept loop ends at once, not after its slice.
  if (running.health) running.health->notifier().notify_all();
  if (running.server) running.server->stop_and_wait();
  if (running.accept_end && !running.accept_end->wait_for(std::chrono::seconds{5}))
    log::warn(log_targets::svc_sessions, "the control accept loop did not end within 5 s of the receiver's stop");
  log::info(log_targets::svc_sessions, "nearby receiver stopped: both listeners are closed");
}

std::optional<control::Candidate> lan_candidate(std::optional<boost::asio::ip::address_v4> addr, std::uint16_t port) {
  if (!addr) return std::nullopt;
  return control::Candidate{"lan-host", platform::net::socket_addr_text(boost::asio::ip::tcp::endpoint(*addr, port))};
}

}  // namespace pn::sessions::lifecycle
