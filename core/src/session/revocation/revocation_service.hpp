#pragma once
// The revocations of this account's devices as a service of the core
// session: the devices it has acted on (loaded from the stored link at open,
// grown by each roster refresh), and those whose teardown waits for their
// running transfer to end.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "domain/named_mutex.hpp"
#include "session/revocation/revocations.hpp"

namespace pn::revocation {

// What the service asks of the session around it.
class RevocationContext {
 public:
  virtual ~RevocationContext() = default;
  virtual bool has_running_transfer(const std::string& device_id) = 0;
  // The revoked device's control wire and auto-reconnect go.
  virtual void tear_down(const std::string& device_id) = 0;
};

class RevocationService final : public DeferredRevocations, public RosterRevocations {
 public:
  // `revoked` is the book the peers service reads; none: one of its own.
  explicit RevocationService(std::shared_ptr<RevocationContext> context,
                             std::shared_ptr<RevokedDevices> revoked = nullptr);
  RevocationService(const RevocationService&) = delete;
  RevocationService& operator=(const RevocationService&) = delete;

  // The revocations the stored link names, acted on by an earlier run.
  void load(const std::vector<std::string>& revoked);
  void start();
  // Nothing is torn down after it; what is known stays readable.
  void async_stop();

  std::set<std::string> revoked();
  // The wipe: the acted-on devices were the old account's. A parked
  // teardown still runs once its transfer ends.
  void forget_revoked();
  std::set<std::string> deferred();
  // Each device of `all` not acted on before is torn down now, or parked
  // while a transfer with it runs. The devices new to this call.
  std::vector<std::string> apply(const std::set<std::string>& all) override;
  void park(const std::string& device_id);
  // One pass over the parked devices: those whose transfer ended go.
  void release_deferred() override;

 private:
  std::shared_ptr<RevocationContext> context();

  Mutex<std::shared_ptr<RevocationContext>> context_{"revocation context lock"};
  const std::shared_ptr<RevokedDevices> revoked_;
  Mutex<std::set<std::string>> deferred_{"deferred revocations lock"};
};

}  // namespace pn::revocation
