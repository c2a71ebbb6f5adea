#include "session/wiring/clipboard_sources.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "identity/keystore/store.hpp"
#include "identity/manager.hpp"
#include "obs/log/log.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "ports/silent_transfer_listener.hpp"
#include "ports/transfer_event_listener.hpp"
#include "services/clipboard/clipboard_service.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/engine/unified_devices/registry.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/sessions/outbound/kex_identity.hpp"
#include "services/sessions/outbound/kinds.hpp"
#include "services/sessions/outbound/parked_resume.hpp"
#include "services/sessions/paths/lan_dialer.hpp"
#include "services/account_link/link_book.hpp"
#include "session/clipboard/clip_wire.hpp"
#include "session/discovery/device_discovery.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/signal/signal_service.hpp"

namespace pn::clipboard_sync {

namespace {

class ClipboardSources final : public ClipboardContext {
 public:
  explicit ClipboardSources(ClipboardSourcesParts parts) : p_(std::move(parts)) {}

  Result<outbound::KexIdentity> kex_identity() override { return outbound::cert_kex_identity(*p_.identity); }
  Result<nearby::same_account_kex::LocalHelloIdentity> hello_identity() override {
    auto me = kex_identity();
    if (!me) return fail(me.error());
    return nearby::same_account_kex::LocalHelloIdentity{me->tls_cert_fp_hex, me->device_seed, me->device_pub,
                                                        me->account_key, cert_envelope::encode(me->cert)};
  }
  std::optional<std::string> own_device_id() override {
    auto id = p_.identity->keystore()->account_identity();
    if (!id) return std::nullopt;
    return key_id_hex(id->device_pub);
  }
  std::vector<UnifiedDevice> unified_rows() override { return p_.discovery->list(); }
  boost::asio::awaitable<Result<ControlTransportHandle>> dial(PeerAddr addr) override {
    paths::ControlNetDialer dialer(p_.clock);
    co_return co_await dialer.dial(addr);
  }
  void rearm_lan_hint(const std::string& peer, const PeerAddr& remote) override {
    const auto& hub = p_.discovery->hub();
    UnifiedChanges batch;
    std::string addr;
    {
      auto g = hub->registry.lock();
      UnifiedRegistry& reg = *g;
      auto alias = reg.device_aliases.find(peer);
      const std::string key = alias != reg.device_aliases.end() ? alias->second : peer;
      if (!reg.contains(key)) return;
      UnifiedDevice& row = reg.expect(key);
      auto next = rearmed_lan_addr(row, remote.address());
      if (!next) return;
      row.lan_control_addr = *next;
      addr = *next;
      batch.push_back(UnifiedChange::updated(row));
    }
    log::debug(kClipboardTarget, {{"peer", peer.substr(0, 16)}, {"addr", addr}},
               "re-armed a peer's LAN dial hint from its own control connection");
    hub->emit(std::move(batch));
  }
  bool can_wake() override {
    return p_.identity->keystore()->account_identity() && p_.link->base_url() && p_.signal.lock();
  }
  void push_wake() override {
    if (auto signal = p_.signal.lock()) signal->push_wake("clipboard");
  }
  Status send_clip_files(const std::string& device_id, std::vector<sessions::OutgoingFile> files) override {
    auto sends = p_.sends.lock();
    if (!sends) return fail(PnError::cancelled());
    std::vector<control::NearbyFileDesc> descs;
    for (const auto& f : files) descs.push_back(outbound::wire_desc(f.desc));
    // Over the LAN only: a clip's bytes never take a server path.
    auto opening = sends->open_send_session(device_id, std::move(descs), std::make_shared<SilentTransferListener>(),
                                            std::vector<outbound::Rung>{outbound::Rung::Lan});
    auto handle = p_.runtime->block_on(std::move(opening));
    if (!handle) return fail(handle.error());
    return sends->run_send_session(**handle, std::move(files));
  }

 private:
  const ClipboardSourcesParts p_;
};

}  // namespace

std::shared_ptr<ClipboardContext> clipboard_context(ClipboardSourcesParts parts) {
  return std::make_shared<ClipboardSources>(std::move(parts));
}

}  // namespace pn::clipboard_sync
