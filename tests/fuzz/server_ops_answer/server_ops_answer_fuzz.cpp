// Fuzzes the readers of the account server's per-operation answers: the
// first byte picks the operation, the rest is its 2xx body. Lenient answers
// go through the generic document reader, as the client reads them; the
// strict ones through their record reader. Beyond crashes: a body that is
// not JSON is Decode, a lenient reader never fails on content, and the
// presence ping's LAN candidates keep to their caps.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "services/groups/group_rules.hpp"
#include "wires/server_api/lenient.hpp"
#include "wires/server_api/ops_account.hpp"
#include "wires/server_api/ops_directory.hpp"
#include "wires/server_api/ops_friend_keys.hpp"
#include "wires/server_api/ops_friends.hpp"
#include "wires/server_api/ops_groups.hpp"
#include "wires/server_api/ops_mailbox.hpp"
#include "wires/server_api/ops_offers.hpp"
#include "wires/server_api/ops_presence.hpp"
#include "wires/server_api/ops_push_recovery.hpp"
#include "wires/server_api/ops_share.hpp"
#include "wires/server_api/ops_sync.hpp"
#include "wires/server_api/ops_turn.hpp"

namespace {

namespace api = pn::server_api;
namespace ops = pn::server_api::ops;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "server_ops_answer_fuzz: %s\n", what);
  std::abort();
}

template <class T>
void strict(const api::ServerResult<T>& r) {
  if (!r) require(r.error().kind == pn::ServerApiError::Kind::Decode, "a strict read failed with another kind");
}

void lenient(std::uint8_t op, const api::lenient::Json& doc) {
  switch (op) {
    case 0: {
      const auto ping = ops::read_presence_ping(doc);
      require(ping.lan_candidates.size() <= api::kLanCandidateMembers, "more LAN candidates than the cap");
      for (const auto& [id, bytes] : ping.lan_candidates)
        require(id.size() == 64 && !bytes.empty() && bytes.size() <= api::kLanCandidateBytes, "a candidate past its caps");
      break;
    }
    case 1: (void)ops::read_usage(doc); break;
    case 2: {
      auto blob = ops::read_escrow_blob(doc);
      if (!blob) require(blob.error().kind == pn::ServerApiError::Kind::Decode, "an escrow read of another kind");
      break;
    }
    case 3: (void)ops::read_mailbox_create(doc); break;
    case 4: (void)ops::read_mailbox_list(doc); break;
    case 5: (void)ops::read_offer_create(doc); break;
    case 6: (void)ops::read_offer_status(doc); break;
    case 7: (void)ops::read_share_create(doc); break;
    case 8: (void)ops::read_friends(doc); break;
    case 9: (void)ops::read_friend_requests(doc); break;
    case 10: {
      // The listing merged into an empty store twice: the second merge of
      // the same list changes nothing, and the live groups keep their caps.
      const auto list = ops::read_group_list(doc);
      pn::GroupStore store;
      (void)pn::groups::merge_server_groups(store, list, 1, "w");
      std::set<std::string> ids;
      for (const auto& g : list) ids.insert(g.group_id);
      const bool changed = pn::groups::merge_server_groups(store, list, 2, "w");
      // A listing naming one group twice rewrites it; any other settles at once.
      require(ids.size() < list.size() || !changed, "a second merge of one list changed the store");
      const auto live = pn::groups::list_live_groups(store);
      require(live.size() <= pn::groups::kMaxLiveGroups, "more live groups than the cap");
      for (const auto& g : live)
        require(g.members.size() <= pn::groups::kMaxGroupMembers && g.name.size() <= 256, "a group past its caps");
      break;
    }
    default: (void)ops::read_device_acl(doc); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t op = data[0] % 20;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (op) {
    case 12: strict(ops::read_account_resp(body)); return 0;
    case 13: strict(ops::read_roster_version(body)); return 0;
    case 14: strict(ops::read_roster(body)); return 0;
    case 15: strict(ops::read_keys(body)); return 0;
    case 16: strict(ops::read_sync_fields(body)); return 0;
    case 17: strict(ops::read_deletion(body)); return 0;
    case 18: strict(ops::read_turn_credential(body)); return 0;
    default: break;
  }
  auto doc = api::lenient::document(body);
  if (!doc) {
    require(doc.error().kind == pn::ServerApiError::Kind::Decode, "a document read failed with another kind");
    return 0;
  }
  lenient(op, *doc);
  return 0;
}
