#include "runtime/core_session/clipboard_glue.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "ports/transfer_event_listener.hpp"
#include "runtime/core_session/core_session.hpp"
#include "ports/silent_transfer_listener.hpp"
#include "services/sessions/outbound/kex_identity.hpp"
#include "services/sessions/outbound/kinds.hpp"
#include "services/sessions/outbound/parked_resume.hpp"
#include "services/sessions/paths/lan_dialer.hpp"
#include "obs/log/log.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/engine/unified_devices/registry.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/clipboard/clip_wire.hpp"
#include "session/signal/signal_service.hpp"

namespace pn::core_session {

namespace {

class SessionClipboardContext final : public clipboard_sync::ClipboardContext {
 public:
  explicit SessionClipboardContext(std::weak_ptr<CoreSession> s) : session_(std::move(s)) {}

  Result<outbound::KexIdentity> kex_identity() override {
    auto s = session_.lock();
    if (!s) return fail(PnError::cancelled());
    return outbound::cert_kex_identity(s->identity_manager());
  }
  Result<nearby::same_account_kex::LocalHelloIdentity> hello_identity() override {
    auto me = kex_identity();
    if (!me) return fail(me.error());
    return nearby::same_account_kex::LocalHelloIdentity{me->tls_cert_fp_hex, me->device_seed, me->device_pub,
                                                        me->account_key, cert_envelope::encode(me->cert)};
  }
  std::optional<std::string> own_device_id() override {
    auto s = session_.lock();
    if (!s) return std::nullopt;
    auto ids = s->identity_ids();
    if (!ids) return std::nullopt;
    return ids->device_id;
  }
  std::vector<UnifiedDevice> unified_rows() override {
    auto s = session_.lock();
    if (!s) return {};
    return s->list_unified_devices();
  }
  boost::asio::awaitable<Result<ControlTransportHandle>> dial(PeerAddr addr) override {
    std::shared_ptr<Clock> clock;
    if (auto s = session_.lock()) clock = s->clock_handle();
    if (!clock) co_return fail(PnError::cancelled());
    paths::ControlNetDialer dialer(std::move(clock));
    co_return co_await dialer.dial(addr);
  }
  void rearm_lan_hint(const std::string& peer, const PeerAddr& remote) override {
    auto s = session_.lock();
    if (!s || !s->unified_hub) return;
    UnifiedChanges batch;
    std::string addr;
    {
      auto g = s->unified_hub->registry.lock();
      UnifiedRegistry& reg = *g;
      auto alias = reg.device_aliases.find(peer);
      const std::string key = alias != reg.device_aliases.end() ? alias->second : peer;
      if (!reg.contains(key)) return;
      UnifiedDevice& row = reg.expect(key);
      auto next = clipboard_sync::rearmed_lan_addr(row, remote.address());
      if (!next) return;
      row.lan_control_addr = *next;
      addr = *next;
      batch.push_back(UnifiedChange::updated(row));
    }
    log::debug(kClipboardTarget, {{"peer", peer.substr(0, 16)}, {"addr", addr}},
               "re-armed a peer's LAN dial hint from its own control connection");
    s->unified_hub->emit(std::move(batch));
  }
  bool can_wake() override {
    auto s = session_.lock();
    return s && s->identity_ids() && s->server_base_url() && s->signal_service();
  }
  void push_wake() override {
    if (auto s = session_.lock())
      if (auto* signal = s->signal_service()) signal->push_wake("clipboard");
  }
  Status send_clip_files(const std::string& device_id, std::vector<sessions::OutgoingFile> files) override {
    auto s = session_.lock();
    if (!s) return fail(PnError::cancelled());
    std::vector<control::NearbyFileDesc> descs;
    for (const auto& f : files) descs.push_back(outbound::wire_desc(f.desc));
    // Over the LAN only: a clip's bytes never take a server path.
    auto opening = s->open_nearby_send_session(device_id, std::move(descs), std::make_shared<SilentTransferListener>(),
                                               std::vector<outbound::Rung>{outbound::Rung::Lan});
    auto handle = s->runtime().block_on(std::move(opening));
    if (!handle) return fail(handle.error());
    return s->run_send_session(**handle, std::move(files));
  }

 private:
  const std::weak_ptr<CoreSession> session_;
};

}  // namespace

std::shared_ptr<clipboard_sync::ClipboardContext> make_clipboard_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionClipboardContext>(std::move(session));
}

}  // namespace pn::core_session
