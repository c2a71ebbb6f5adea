#pragma once
// The journal state record: the small object every error-journal entry
// carries as `state` (foreground, radios, running transfers). The provider
// holds weak handles to the session's parts and only tries their locks, so
// it can run on any thread, at any time, and never keeps a session alive.

#include <memory>

#include <nlohmann/json.hpp>

#include "domain/named_mutex.hpp"
#include "ports/local_candidates.hpp"
#include "runtime/core_session/registries.hpp"

namespace pn {

class CoreSession;
class PairingService;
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

Provider provider_for(CoreSession& session);

// The `state` object; its keys come out in ascending order.
nlohmann::json provide(const Provider& provider);

// Replaces the journal's provider with one for this session.
void install(CoreSession& session);

}  // namespace journal_state
}  // namespace pn
