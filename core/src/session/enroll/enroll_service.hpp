#pragma once
// The enrollment service of the core session: the live LAN offer (its
// listener on TCP 53319, the accept task, its beacon), enrollment discovery
// and its table of seen offers, and the joins this device runs. It reaches
// the rest of the program through the parts it is built with.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/async_runtime/join_handle.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/clock/clock.hpp"
#include "ports/enroll_offer_seen_listener.hpp"
#include "ports/enrollment_listener.hpp"
#include "ports/unified_device_listener.hpp"
#include "services/enroll/beacon.hpp"
#include "services/enroll/exchange.hpp"
#include "services/enroll/offer.hpp"
#include "session/account_change/account_changes.hpp"
#include "session/enroll/enroll_verbs.hpp"
#include "session/enroll/pending_table.hpp"

namespace pn {
class IdentityManager;
class SafeRuntime;
class UnifiedDevices;
}  // namespace pn
namespace pn::account_link {
class LinkBook;
}  // namespace pn::account_link
namespace pn::discovery {
class DiscoverySockets;
}
namespace pn::roster_service {
class RosterChanges;
class RosterStores;
}  // namespace pn::roster_service
namespace pn::wires::ble {
class BleControlService;
class BleRawConn;
}  // namespace pn::wires::ble

namespace pn::enroll {

// How long the accept task waits for a connection's first line before it
// gives the connection up and keeps the offer for the next one, and how
// many connections wait for theirs at once, from one address and in all.
inline constexpr std::chrono::seconds kFirstLineWait{10};
inline constexpr std::size_t kFirstLinesPerSource = 4;
// Of one host's /24 (its /64): its many addresses count together.
inline constexpr std::size_t kFirstLinesPerSubnet = 8;
inline constexpr std::size_t kFirstLinesInAll = 32;
// A connection silent this long gives its place to a newcomer when its
// host's share or the whole is full: a joiner's hello comes at once.
inline constexpr std::chrono::milliseconds kFirstLineShed{250};
inline constexpr std::chrono::milliseconds kAcceptSlice{200};

struct EnrollParts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  // The key store, the account and this device's certificate.
  std::shared_ptr<IdentityManager> identity;
  // The account's devices: the store an offer reads and a join adds to,
  // and the roster listener's notice of a change.
  std::shared_ptr<roster_service::RosterStores> roster;
  std::shared_ptr<roster_service::RosterChanges> roster_changes;
  // The account link: the profile an offer carries and a join adopts.
  std::shared_ptr<account_link::LinkBook> link;
  // Sockets for the offer's beacon and enrollment discovery.
  std::shared_ptr<discovery::DiscoverySockets> sockets;
  // The unified device rows an invite picks its device from.
  std::shared_ptr<UnifiedDevices> devices;
  // The BLE control wire; none without one.
  std::shared_ptr<wires::ble::BleControlService> ble;
  // What follows the account a join installed.
  std::shared_ptr<account_change::AccountChanges> account_changes;
};

// How long a joiner without the offer's identifiers waits for their reply.
inline constexpr std::chrono::seconds kBootstrapWait{15};

// The offer as the BLE paths see it: the live TCP offer's cell and gate when
// one was up at its start, else its own. Its stop flag is set by either
// stop of a shared offer and read by every exchange that runs from it.
struct BleEnrollOffer {
  std::string qr;
  std::shared_ptr<OfferCell> offer;
  std::shared_ptr<ApprovalGate> approval;
  std::shared_ptr<EnrollmentListener> listener;
  RosterSink roster_sink;
  Id16 enroll_id{};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// The inviter's wait for an answer, and the invitee's for its user.
inline constexpr std::chrono::seconds kInviteWait{180};

// An invite waiting for its link: the BLE offer's handles, so an invite in
// flight reads the offer's stop flag after the slot was emptied.
struct InviteContext {
  std::string qr;
  std::string offerer_name, offerer_device_type, offerer_account_id;
  std::shared_ptr<OfferCell> offer;
  std::shared_ptr<ApprovalGate> approval;
  std::shared_ptr<EnrollmentListener> listener;
  RosterSink roster_sink;
  Id16 enroll_id{};
  std::shared_ptr<std::atomic<bool>> stop;
};

enum class InviteDecision : std::uint8_t { Pending = 0, Accept = 1, Decline = 2 };

// The one invite this device's user is asked about.
struct InviteRecipient {
  std::string enroll_id_hex;
  async_runtime::Notify wake;
  Mutex<InviteDecision> decision{"invite decision lock", InviteDecision::Pending};
};

// The first line is an "enroll-invite".
bool is_invite_line(const std::string& line);

// What reaches the running join from the page: the cancel and the user's
// answer to the words.
struct JoinControls {
  std::shared_ptr<AbortSignal> abort;
  std::shared_ptr<WordsConfirmation> words;
};

// A BLE join waiting for its link; its controls are the join's from the start.
struct PendingBleEnroll {
  std::optional<EnrollQrPayload> target;
  std::shared_ptr<EnrollmentListener> listener;
  JoinKeys keys;
  JoinControls join;
  // The join dialled again once after a silent link.
  bool redialled = false;
};

class EnrollService final : public EnrollVerbs, public std::enable_shared_from_this<EnrollService> {
 public:
  explicit EnrollService(EnrollParts parts);
  EnrollService(const EnrollService&) = delete;
  EnrollService& operator=(const EnrollService&) = delete;

  // The offer's verbs; blocking, on a command's thread.
  Result<std::shared_ptr<EnrollEngineService>> start_offer(const boost::asio::ip::address& advertised,
                                                           std::shared_ptr<EnrollmentListener> listener) override;
  void stop_offer() override;
  Status approve_joiner(const std::string& enroll_id, const std::vector<std::string>& words) override;
  // InvalidArgument "no active enrollment offer".
  Result<std::shared_ptr<EnrollEngineService>> live_offer() override;

  Status start_discovery() override;
  void stop_discovery() override;
  void set_offer_seen_sink(std::shared_ptr<EnrollOfferSeenListener> sink) override;
  const std::shared_ptr<SeenOfferTable>& seen_offers() const override { return seen_; }

  // Starts the joiner's task and returns the enroll id text.
  Result<std::string> begin_join(const EnrollQrPayload& target, std::shared_ptr<EnrollmentListener> listener) override;
  void cancel_join() override;
  // The joining user's words for the join that shows them: only then does
  // the join prove the code to the offering device. InvalidArgument "SAS
  // must be 6 words", "no enrollment join is showing words", "enroll_id does
  // not match the join"; other words than those shown end the join.
  Status confirm_join(const std::string& enroll_id, std::vector<std::string> words) override;

  // The listener of invites into another account and the sessions they start.
  void set_invite_listener(std::shared_ptr<EnrollmentListener> listener) override;
  // ---- over Bluetooth LE ----
  // NoAccount without an account; the QR text ("0.0.0.0:0", or the live TCP offer's).
  Result<std::string> start_ble_offer(std::shared_ptr<EnrollmentListener> listener) override;
  Status approve_ble_joiner(const std::string& enroll_id, const std::vector<std::string>& words) override;
  // The Bluetooth LE offer's QR text; InvalidArgument "no active BLE enrollment offer".
  Result<std::string> ble_offer_qr() override;
  std::shared_ptr<BleEnrollOffer> ble_offer();
  // The BLE offer is up, not stopped, and no joiner's hello took it yet.
  bool ble_offer_open();
  // Empties the slot and stops what runs from the offer.
  void stop_ble_offer() override;
  // Records the join and dials the device; the QR's enroll id text when given one.
  Result<std::string> begin_ble_join(const std::string& device_id, std::optional<EnrollQrPayload> target,
                                     std::shared_ptr<EnrollmentListener> listener) override;
  // A dialled link is up: true when a pending join took it.
  bool ble_link_up(const std::string& peer_handle, const std::string& conn_id);
  // The dial ended without a link: the join waiting for it goes.
  void ble_dial_ended(const std::string& peer_handle);
  // The join waits for a new link to the device; false when the dial was
  // refused at once (the entry is dropped).
  bool redial_ble_join(const std::string& device_id, PendingBleEnroll entry);
  std::size_t pending_ble_joins();
  // An "enroll-*" line on a link this device serves.
  boost::asio::awaitable<Status> serve_ble_line(std::shared_ptr<wires::ble::BleRawConn> raw, std::string line);
  // ---- invites ----
  // Dials the unified row's BLE handle; the invite is written once the link is up.
  Status invite_device(const std::string& device_key) override;
  bool start_invite_on_link(const std::string& peer_handle, const std::string& conn_id);
  std::size_t pending_invites();
  // The invited side of a link whose first line is an "enroll-invite".
  boost::asio::awaitable<Status> receive_invite(std::shared_ptr<wires::ble::BleRawConn> raw, std::string line);
  Status accept_invite(const std::string& enroll_id) override;
  Status decline_invite(const std::string& enroll_id) override;
  Status decide_invite(const std::string& enroll_id, InviteDecision decision);
  void clear_recipient(const std::string& enroll_id);
  // An exchange, an invite or its wait runs on this BLE conn.
  bool enrollment_on_conn(const std::string& conn_id);
  // Holds the conn as busy for its life. A conn this device dialled for the
  // enrollment is let go when its last use ends; a served one is the
  // dialler's to let go.
  class ConnUse {
   public:
    enum class Link : std::uint8_t { Dialled, Served };
    ConnUse(std::weak_ptr<EnrollService> service, std::string conn, Link link);
    ~ConnUse();
    ConnUse(const ConnUse&) = delete;
    ConnUse& operator=(const ConnUse&) = delete;

   private:
    std::weak_ptr<EnrollService> service_;
    std::string conn_;
    Link link_;
  };
  // Fresh controls, stored as the current join's.
  JoinControls register_join();
  // What a join runs before its acknowledgement: the install.
  JoinInstall join_install();
  // The account as it is when an offer seals its credential (held weakly):
  // a rotation since the offer began is the one the joiner joins.
  std::function<Status(EnrollOffer&, RosterSink&)> offer_refresh();
  // Whether a device id is in this account's roster now (held weakly).
  std::function<bool(const std::string&)> joined_check();

  // The close: the offer, its beacon and discovery stop.
  void shutdown();

  // Reports a finished join (already installed) after the rest of its
  // account is stored, or reports its failure.
  void finish_join(Result<JoinResult> outcome, EnrollmentListener& listener, const std::string& enroll_id);

 private:
  Result<OfferMaterial> offer_material();
  void findable_over_ble();
  void note_asked(const std::string& conn_id);
  // The account's keys, certificate and roster, before the acknowledgement.
  Status install(JoinResult& result);
  Status write_roster_ahead(const std::filesystem::path& data_dir, const JoinResult& result, std::int64_t now);
  // The profile and the roster listener, after it.
  void settle(JoinResult& result);

  const EnrollParts parts_;
  Mutex<std::shared_ptr<EnrollEngineService>> live_{"live_enroll_offer lock"};
  Mutex<std::shared_ptr<EnrollBeaconTask>> beacon_{"enroll beacon lock"};
  Mutex<std::shared_ptr<EnrollBeaconTask>> listen_{"enroll beacon listen lock"};
  std::shared_ptr<SeenOfferTable> seen_ = std::make_shared<SeenOfferTable>();
  std::shared_ptr<SinkSlot> sink_ = std::make_shared<SinkSlot>("offer seen sink lock");
  Mutex<JoinControls> join_{"join abort lock"};
  Mutex<std::shared_ptr<EnrollmentListener>> invite_listener_{"enroll invite listener lock"};
  Mutex<std::shared_ptr<BleEnrollOffer>> ble_offer_{"ble_enroll_offer lock"};
  PendingTable<PendingBleEnroll> ble_pending_{"ble_pending_enroll lock"};
  PendingTable<InviteContext> invites_{"pending invite lock"};
  Mutex<std::shared_ptr<InviteRecipient>> recipient_{"invite recipient lock"};
  Mutex<std::multiset<std::string>> busy_conns_{"enroll ble conns lock"};
  // Conns answered with the offer's identifiers, until their hello is due.
  Mutex<std::map<std::string, std::int64_t>> asked_conns_{"enroll asked conns lock"};
};

}  // namespace pn::enroll
