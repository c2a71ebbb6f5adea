#pragma once
// The revocations of this account's devices as the other services reach them.

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "domain/named_mutex.hpp"

namespace pn::revocation {

// As the presence heartbeat's tick releases the parked ones.
class DeferredRevocations {
 public:
  virtual ~DeferredRevocations() = default;
  // One pass over the parked devices: those whose transfer ended go.
  virtual void release_deferred() = 0;
};

// As a roster refresh hands over the roster's revocations.
class RosterRevocations {
 public:
  virtual ~RosterRevocations() = default;
  // Each device of `all` not acted on before is torn down now, or parked
  // while a transfer with it runs. The devices new to this call.
  virtual std::vector<std::string> apply(const std::set<std::string>& all) = 0;
};

// The devices of this account the session has acted on as revoked: the
// book the peers service reads and the revocation service grows. Built
// before both, since the peers service comes first and the revocations'
// teardown needs the BLE control wire built over it.
class RevokedDevices {
 public:
  void load(const std::vector<std::string>& revoked) { set_.lock()->insert(revoked.begin(), revoked.end()); }
  std::set<std::string> revoked() { return *set_.lock(); }
  void forget() { set_.lock()->clear(); }
  // Each device of `all` joins the book; those it did not hold before.
  std::vector<std::string> add(const std::set<std::string>& all) {
    std::vector<std::string> fresh;
    auto set = set_.lock();
    std::set_difference(all.begin(), all.end(), set->begin(), set->end(), std::back_inserter(fresh));
    set->insert(all.begin(), all.end());
    return fresh;
  }

 private:
  Mutex<std::set<std::string>> set_{"acted-on revocations lock"};
};

}  // namespace pn::revocation
