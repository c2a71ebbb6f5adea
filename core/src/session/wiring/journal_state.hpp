#pragma once
// The journal state record: the small object every error-journal entry
// carries as `state` (foreground, radios, running transfers). The provider
// holds weak handles to the session's parts and only tries their locks, so
// it can run on any thread, at any time, and never keeps a session alive.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/named_mutex.hpp"
#include "ports/local_candidates.hpp"
#include "session/nearby_send/send_view.hpp"

namespace pn {

class PairingService;
// A running receive session (the session list holds weak handles to them).
class ReceiveSession {
 public:
  virtual ~ReceiveSession() = default;
};
namespace obs::journal {
class Journals;
}

namespace journal_state {

struct Provider {
  std::weak_ptr<Mutex<std::optional<bool>>> ble_advertising;
  std::weak_ptr<Mutex<std::optional<bool>>> ble_scanning;
  std::shared_ptr<LocalCandidateSource> local_candidates;
  std::weak_ptr<Mutex<std::map<std::string, std::shared_ptr<SendSession>>>> send_sessions;
  std::weak_ptr<Mutex<std::vector<std::weak_ptr<ReceiveSession>>>> recv_sessions;
  std::weak_ptr<Mutex<std::set<std::string>>> active_outbound_send_ids;
  std::weak_ptr<PairingService> pairing;
  obs::journal::Journals* journals = nullptr;  // for the trace queue's length
};

// The `state` object; its keys come out in ascending order.
nlohmann::json provide(const Provider& provider);

}  // namespace journal_state
}  // namespace pn
