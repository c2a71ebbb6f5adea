#include "session/revocation/revocation_service.hpp"

#include "obs/log/log.hpp"

namespace pn::revocation {

namespace {
constexpr std::string_view kAccountLinkTarget = "pn::svc::account_link";
}

RevocationService::RevocationService(std::shared_ptr<RevocationContext> context,
                                     std::shared_ptr<RevokedDevices> revoked)
    : context_("revocation context lock", std::move(context)),
      revoked_(revoked ? std::move(revoked) : std::make_shared<RevokedDevices>()) {}

void RevocationService::load(const std::vector<std::string>& revoked) { revoked_->load(revoked); }

void RevocationService::start() {}

void RevocationService::async_stop() { context_.lock()->reset(); }

std::shared_ptr<RevocationContext> RevocationService::context() { return *context_.lock(); }

std::set<std::string> RevocationService::revoked() { return revoked_->revoked(); }

void RevocationService::forget_revoked() { revoked_->forget(); }

std::set<std::string> RevocationService::deferred() { return *deferred_.lock(); }

std::vector<std::string> RevocationService::apply(const std::set<std::string>& all) {
  std::vector<std::string> fresh = revoked_->add(all);
  auto ctx = context();
  if (!ctx) return fresh;
  for (const auto& device : fresh) {
    if (ctx->has_running_transfer(device)) {
      log::warn(kAccountLinkTarget, {{"peer", device.substr(0, 16)}},
                "device REVOKED mid-transfer — the running transfer finishes, then the wire is torn down (d-0cbbvk)");
      park(device);
    } else {
      ctx->tear_down(device);
    }
  }
  return fresh;
}

void RevocationService::park(const std::string& device_id) { deferred_.lock()->insert(device_id); }

void RevocationService::release_deferred() {
  std::vector<std::string> ids;
  {
    auto d = deferred_.lock();
    if (d->empty()) return;
    ids.assign(d->begin(), d->end());
  }
  auto ctx = context();
  if (!ctx) return;
  for (const auto& id : ids) {
    if (ctx->has_running_transfer(id)) continue;
    deferred_.lock()->erase(id);
    ctx->tear_down(id);
  }
}

}  // namespace pn::revocation
