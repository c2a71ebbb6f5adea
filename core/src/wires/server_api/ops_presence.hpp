#pragma once
// The presence ping: the heartbeat's signed document out, this device's
// inbox back (offers, friends' presence, mailbox notices, friend requests,
// receipts, online devices, the roster version, the siblings' sealed LAN
// candidates), read leniently member by member.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "wires/server_api/http.hpp"

namespace pn::server_api {

struct PendingOffer {
  std::vector<std::uint8_t> sealed_payload;
  std::string offer_id;
  std::string from_account;
  nlohmann::ordered_json routing;  // null when missing
  std::int64_t total_size = 0;
};
struct FriendPresence {
  std::string account;
  std::optional<std::vector<std::string>> online_devices;
  bool online = false;
};
struct MailboxNotice {
  std::string item_id;
  std::string from_account;
  std::int64_t size_bytes = 0;
};
struct SentReceipt {
  std::string item_id;
  std::string state;
};

inline constexpr std::size_t kLanCandidateMembers = 512;
inline constexpr std::size_t kLanCandidateBytes = 256;

struct PresencePing {
  std::optional<std::int64_t> roster_version;
  std::vector<PendingOffer> pending_offers;
  std::vector<FriendPresence> friend_presence;
  std::vector<MailboxNotice> mailbox_notify;
  std::vector<std::string> friend_requests;
  std::vector<SentReceipt> sent_receipts;
  std::optional<std::vector<std::string>> online_devices;
  std::map<std::string, std::vector<std::uint8_t>> lan_candidates;
};

namespace ops {

// POST /api/v1/presence/ping with the document as it is.
boost::asio::awaitable<ServerResult<PresencePing>> presence_ping(HttpServerApi api, nlohmann::json document);

PresencePing read_presence_ping(const nlohmann::ordered_json& answer);

}  // namespace ops
}  // namespace pn::server_api
