/*
 * Lets tests drive the BLE wire without a radio or an application above it. Requests going down
 * end in RecordingBleRadio, which stores them as text or frames and succeeds or fails as the test
 * has set. Calls going up end in FakeBleHost, which answers from public maps, sets and flags and
 * writes many of the calls into one list of event strings. make_ble joins a wire to one such host,
 * which serves as its hosts and as the handler of its lines. Both fakes guard their records with a
 * mutex, so a test can look at them while other threads work.
 */
#pragma once
// A recording BleRadio, and a fake of everything above the BLE control wire
// (its link hosts and the handler of every kind of line) whose answers a
// test sets, for the wire's tables.

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "platform/async_runtime/notify.hpp"
#include "ports/ble_radio.hpp"
#include "wires/ble/host.hpp"
#include "wires/ble/line_router.hpp"
#include "wires/ble/service.hpp"

namespace pn::test {

// Control requests pass through record and show up in calls(). Frames are kept apart: send_frame
// adds nothing to calls() and does not run before_call. The mutex is private, so a test changing
// the public settings does not hold it.
class RecordingBleRadio final : public BleRadio {
 public:
  BleRadioCapsReport caps{1, 1, 1, 0};
  std::uint32_t max_central = 2;
  // Unset by default, which is a different answer from an empty list of links.
  std::optional<std::vector<std::string>> links;  // what live_link_ids answers
  // A refused request is still recorded, so a test can see that it was attempted.
  std::optional<std::string> refuse;               // every request fails with this text
  // Called with each request before it is recorded, on the caller's thread
  // (a radio whose calls block, say); set before the radio is used.
  std::function<void(const std::string&)> before_call;

  // Returns a copy made under the lock, so the caller can walk it while the wire goes on making
  // requests.
  std::vector<std::string> calls() {
    std::lock_guard l(m_);
    return calls_;
  }
  std::vector<std::vector<std::uint8_t>> frames() {
    std::lock_guard l(m_);
    return frames_;
  }
  // The frames sent on one conn.
  std::vector<std::vector<std::uint8_t>> frames_to(const std::string& conn) {
    std::lock_guard l(m_);
    std::vector<std::vector<std::uint8_t>> out;
    // frames_ and frame_conns_ run in parallel: entry i of one is the conn of entry i of the
    // other. Both are appended to under one lock to keep that true.
    for (std::size_t i = 0; i < frames_.size(); ++i)
      if (frame_conns_[i] == conn) out.push_back(frames_[i]);
    return out;
  }
  // Forgets the records only; refuse, links, max_central and the hook stay as set. The two frame
  // lists must be emptied together, or later frames would be matched with old conns.
  void clear() {
    std::lock_guard l(m_);
    calls_.clear();
    frames_.clear();
    frame_conns_.clear();
  }

  BleRadioCapsReport capabilities() override { return caps; }
  std::uint8_t availability() override { return 1; }
  std::uint32_t max_central_links() override { return max_central; }
  std::optional<std::vector<std::string>> live_link_ids() override { return links; }
  Status connect(const std::string& t) override { return record("connect " + t); }
  Status disconnect(const std::string& c) override { return record("disconnect " + c); }
  Status release_peripheral(const std::string& c) override { return record("release " + c); }
  Status start_scan() override { return record("start_scan"); }
  Status stop_scan() override { return record("stop_scan"); }
  // The payload becomes part of the recorded text as hex, so a test can compare the advertised
  // bytes with one string.
  Status start_advertising(std::span<const std::uint8_t> b) override {
    return record("start_advertising " + encoding::to_hex(b));
  }
  Status stop_advertising() override { return record("stop_advertising"); }
  Status send_frame(const std::string& conn, std::span<const std::uint8_t> f) override {
    {
      std::lock_guard l(m_);
      frames_.emplace_back(f.begin(), f.end());
      frame_conns_.push_back(conn);
    }
    if (refuse) return fail(ErrorKind::Transport, *refuse);
    return {};
  }

 private:
  Status record(std::string call) {
    // Runs before the lock is taken. The hook may therefore block without holding up other
    // threads, and may call calls() itself without locking the mutex twice.
    if (before_call) before_call(call);
    std::lock_guard l(m_);
    calls_.push_back(std::move(call));
    if (refuse) return fail(ErrorKind::Transport, *refuse);
    return {};
  }
  std::mutex m_;
  std::vector<std::string> calls_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::vector<std::string> frame_conns_;
};

// One object plays all the roles so that a single event list shows the order of calls across them.
// What it answers is looked up at each call, so a test can change an answer midway. Methods that
// both touch the maps and log do so in separate lock scopes, because note takes the same
// non-recursive mutex.
class FakeBleHost final : public wires::ble::LinkBook,
                          public wires::ble::LinkPeers,
                          public wires::ble::BleWireHost,
                          public wires::ble::PairingHandler,
                          public wires::ble::QuickShareHandler,
                          public wires::ble::EnrollmentHandler,
                          public wires::ble::PairStateHandler,
                          public wires::ble::CertLinkHandler,
                          public wires::ble::TransferHandler {
 public:
  // Public so that a test can hold it while changing an answer. It must be released before calling
  // a method that locks it, note and saw included.
  std::mutex m;
  // The two maps are not kept as mirror images: remember_link can fill both, remember_conn_peer
  // fills only this one.
  std::map<std::string, std::string> conn_peers;  // conn id -> peer id
  std::map<std::string, std::string> handles;     // peer id -> conn id
  std::set<std::string> busy_peers;
  std::optional<std::array<std::uint8_t, 32>> key;
  std::map<std::string, std::string> tokens;  // handle -> unified BLE token
  std::vector<std::string> events;

  void note(std::string e) {
    std::lock_guard l(m);
    events.push_back(std::move(e));
  }
  // Compares whole strings, so the expected text must match the format of the logging method
  // exactly, for example "wire down c1".
  bool saw(const std::string& e) {
    std::lock_guard l(m);
    return std::find(events.begin(), events.end(), e) != events.end();
  }

  std::optional<std::string> peer_for_conn(const std::string& c) override {
    std::lock_guard l(m);
    auto it = conn_peers.find(c);
    return it == conn_peers.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> peer_for_ble_handle(const std::string& h) override {
    std::lock_guard l(m);
    // Searches by value, since handles is keyed by peer. If several peers share a handle, the one
    // with the smallest id is returned.
    for (const auto& [p, c] : handles)
      if (c == h) return p;
    return std::nullopt;
  }
  std::optional<std::string> ble_handle_for_peer(const std::string& p) override {
    std::lock_guard l(m);
    auto it = handles.find(p);
    return it == handles.end() ? std::nullopt : std::optional(it->second);
  }
  void remember_link(const std::string& h, const std::string& p, const std::string& c) override {
    {
      std::lock_guard l(m);
      // A handle equal to the peer id adds no conn entry, but the peer's handle is still stored.
      // Example: ("c1", "p1", "c1") sets conn_peers[c1] = p1 and handles[p1] = c1; ("p1", "p1",
      // "c1") sets only the latter.
      if (h != p) conn_peers[h] = p;
      handles[p] = c;
    }
    // Called after the inner scope has released m, which note locks again.
    note(fmt::format("remember {} {} {}", h, p, c));
  }
  bool transfer_running(const std::string& p) override {
    std::lock_guard l(m);
    return busy_peers.contains(p);
  }
  std::optional<std::array<std::uint8_t, 32>> device_key() override { return key; }
  // No salt advert is ever supplied, whatever the peer.
  std::optional<ControlMessage> seal_salt_advert(const std::string&) override { return std::nullopt; }
  std::optional<std::string> peer_ble_token(const std::string& h) override {
    std::lock_guard l(m);
    auto it = tokens.find(h);
    return it == tokens.end() ? std::nullopt : std::optional(it->second);
  }
  // The event leaves out the signed number, so a test's expected text does not depend on it. The
  // flag prints as true or false.
  void resolve_sighting(const std::string& c, const std::array<std::uint8_t, 8>& t, std::int16_t, bool v) override {
    note(fmt::format("sighting {} {} {}", c, encoding::to_hex(t), v));
  }
  void control_wire_down(const std::string& c) override { note("wire down " + c); }
  void settings_changed() override { note("settings"); }
  void radio_availability(std::uint8_t v, std::string_view cause) override {
    note(fmt::format("availability {} {}", v, cause));
  }
  void pending_pairing_failed(const std::string& id, const PnError& e) override {
    note(fmt::format("pairing failed {}: {}", id, e.message()));
  }

  // Paired peers: peer id -> pairing key; this device's own id.
  std::map<std::string, std::array<std::uint8_t, 32>> pairing_keys;
  // Overrides for relation(). A peer without an entry here is Paired if it has a pairing key and
  // None otherwise, so most setups need only the key.
  std::map<std::string, wires::ble::PeerRelation> relations;
  std::optional<std::string> own_id;
  // The answer of install_mirror_wire. The offer is logged either way, and the conn passed in is
  // not kept.
  bool mirror_takes_wire = false;

  std::optional<std::array<std::uint8_t, 32>> pairing_key(const std::string& p) override {
    std::lock_guard l(m);
    auto it = pairing_keys.find(p);
    return it == pairing_keys.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> own_device_id() override {
    std::lock_guard l(m);
    return own_id;
  }
  void remember_conn_peer(const std::string& c, const std::string& p) override {
    {
      std::lock_guard l(m);
      conn_peers[c] = p;
    }
    note(fmt::format("conn peer {} {}", c, p));
  }
  void seed_seal_salt(const std::string& p, std::span<const std::uint8_t> salt) override {
    note(fmt::format("salt {} {}", p, encoding::to_hex(salt)));
  }
  wires::ble::PeerRelation relation(const std::string& p) override {
    std::lock_guard l(m);
    // The explicit entry is looked at first, so a test can give a peer that has a key some other
    // relation.
    if (auto it = relations.find(p); it != relations.end()) return it->second;
    return pairing_keys.contains(p) ? wires::ble::PeerRelation::Paired : wires::ble::PeerRelation::None;
  }
  bool install_mirror_wire(const std::string& p, std::shared_ptr<wires::ble::BleRawConn>) override {
    note("mirror " + p);
    std::lock_guard l(m);
    return mirror_takes_wire;
  }
  void start_pair_state(const std::string& p, std::shared_ptr<wires::ble::BleRawConn>, bool heartbeat) override {
    note(fmt::format("pair-state {} {}", p, heartbeat ? "heartbeat" : "flush"));
  }
  void pair_state_line(const std::string& c, const std::string& p, std::shared_ptr<wires::ble::BleRawConn>,
                       const ControlMessage&, bool authenticated) override {
    note(fmt::format("pair-state line {} {} {}", c, p, authenticated));
  }
  // Reports success after logging, so the caller sees the refusal as delivered.
  Status unknown_peer_nack(const std::string& p, const std::string& c) override {
    note(fmt::format("nack {} {}", p, c));
    return {};
  }
  // The friend-dial checks ask this gate; none: a pre-hello is not answered.
  std::shared_ptr<wires::ble::FriendDialGate> dial_gate;
  std::shared_ptr<wires::ble::FriendDialGate> friend_dial_gate() override { return dial_gate; }
  // The coroutine handlers take their strings by value, which keeps them alive in the coroutine
  // frame. An asio awaitable does not start until it is awaited or spawned, so the event appears
  // then, not when the function is called.
  boost::asio::awaitable<Status> friend_dial(std::string c, std::shared_ptr<wires::ble::BleRawConn>,
                                             wires::ble::FriendDialGo go) override {
    note("friend-dial " + c + " " + go.friend_device.device_id);
    co_return Status{};
  }
  boost::asio::awaitable<Status> session_hello(std::string c, std::shared_ptr<wires::ble::BleRawConn>,
                                               std::string) override {
    note("hello " + c);
    co_return Status{};
  }
  // The frame is logged as received, together with the authenticated flag, so a test can check
  // both in one string.
  boost::asio::awaitable<Status> sealed_line(std::string c, std::string p, std::shared_ptr<wires::ble::BleRawConn>,
                                             std::string frame, bool authenticated) override {
    note(fmt::format("sealed {} {} {} {}", c, p, frame, authenticated));
    co_return Status{};
  }
  // With a gate, an inbound session holds its conn until the gate fires.
  std::shared_ptr<async_runtime::Notify> candidates_gate;
  // Passed to the gate's wait; without a gate it is not read.
  async_runtime::Notify::Ticket gate_ticket = 0;
  boost::asio::awaitable<Status> candidates(std::string c, std::string p, std::shared_ptr<wires::ble::BleRawConn>,
                                            ControlMessage) override {
    note(fmt::format("candidates {} {}", c, p));
    // The event is logged before this wait, so a test can see that the session has begun while it
    // still holds its conn. The local shared_ptr keeps the gate alive during the wait even if the
    // test resets the member.
    if (auto gate = candidates_gate) co_await gate->wait(gate_ticket);
    co_return Status{};
  }
  boost::asio::awaitable<Status> pairing_line(std::string c, std::shared_ptr<wires::ble::BleRawConn>,
                                              std::string line) override {
    note("pairing line " + c + " " + line);
    co_return Status{};
  }
  // The line the showing side's answer returns as the conn's next one.
  std::optional<std::string> quick_code_next;
  boost::asio::awaitable<std::optional<std::string>> quick_code_line(std::string c,
                                                                     std::shared_ptr<wires::ble::BleRawConn>,
                                                                     std::string line) override {
    note("quick code " + c + " " + line);
    std::optional<std::string> next;
    {
      std::lock_guard l(m);
      // Copied, not taken: each further quick code line gets the same answer until the test
      // changes it. Unset means there is no next line.
      next = quick_code_next;
    }
    co_return next;
  }
  boost::asio::awaitable<Status> enrollment_line(std::string c, std::shared_ptr<wires::ble::BleRawConn>,
                                                 std::string line) override {
    note("enrollment line " + c + " " + line);
    co_return Status{};
  }
  void pairing_link_up(const std::string& id, const std::string& c) override {
    note(fmt::format("pairing link {} {}", id, c));
  }
  // The methods from here that return false or have an empty body leave no event, so saw cannot
  // tell whether they were called.
  bool scan_link_up(const std::string&, const std::string&) override { return false; }
  bool scan_dial_failed(const std::string&, const PnError&) override { return false; }
  bool claim_pending_code(const std::string&, const std::string&) override { return false; }
  void dial_failed(const std::string&) override {}
  void advertiser_changed(bool) override {}
  std::vector<std::string> quick_peers;
  std::vector<std::string> session_peers() override {
    std::lock_guard l(m);
    return quick_peers;
  }
  bool enrollment_link_up(const std::string&, const std::string&) override { return false; }
  void enrollment_dial_ended(const std::string&) override {}
  // Conns an enrollment runs on, and whether an enrollment offer is shown over BLE.
  std::set<std::string> enrolling_conns;
  bool enroll_offer = false;
  bool enrollment_on_conn(const std::string& c) override {
    std::lock_guard l(m);
    return enrolling_conns.contains(c);
  }
  bool offering_over_ble() override {
    std::lock_guard l(m);
    return enroll_offer;
  }
  // Succeeds without an event, unlike the other line handlers.
  boost::asio::awaitable<Status> cert_hello(std::string, std::shared_ptr<wires::ble::BleRawConn>, std::string) override {
    co_return Status{};
  }
  void dialed_link_up(const std::string&, const std::string&) override {}
  // Peers that may not be redialed. This set and closed_friends list the exceptions: while they
  // are empty, every peer may be redialed and every friend gate is open.
  std::set<std::string> untrusted;
  // Unset by default, and handed out unchanged by background_since_ms.
  std::optional<std::int64_t> background_since;
  std::map<std::string, std::string> beacon_peers;  // tag hex -> peer id
  bool may_redial(const std::string& p) override {
    std::lock_guard l(m);
    return !untrusted.contains(p);
  }
  std::set<std::string> closed_friends;
  bool friend_gate_open(const std::string& p) override {
    std::lock_guard l(m);
    return !closed_friends.contains(p);
  }
  std::optional<std::int64_t> background_since_ms() override {
    std::lock_guard l(m);
    return background_since;
  }
  void reconnect_state(const std::string& p, std::optional<std::string_view> failure) override {
    // An absent failure is logged as "connecting", so "reconnect p1 connecting" marks an attempt
    // and other text carries the failure given.
    note(fmt::format("reconnect {} {}", p, failure ? std::string(*failure) : std::string("connecting")));
  }
  std::optional<std::string> peer_of_beacon(const std::array<std::uint8_t, 8>& tag) override {
    std::lock_guard l(m);
    // Keys must be spelled as to_hex writes them: the 8 tag bytes make 16 digits.
    auto it = beacon_peers.find(encoding::to_hex(tag));
    return it == beacon_peers.end() ? std::nullopt : std::optional(it->second);
  }
  std::set<std::string> own_sends;
  bool own_outbound_send(const std::string& id) override {
    std::lock_guard l(m);
    return own_sends.contains(id);
  }
};

// A wire over the fake: its hosts, and the handler of every kind of line.
inline std::shared_ptr<wires::ble::BleControlService> make_ble(const std::shared_ptr<FakeBleHost>& host,
                                                               std::shared_ptr<SafeRuntime> runtime,
                                                               std::shared_ptr<Clock> clock,
                                                               wires::ble::BleTimings timings = {},
                                                               std::shared_ptr<wires::ble::BleConnTable> conns = {}) {
  // The same host fills three places, converted to a different interface in each. conns is empty
  // by default and is passed on as it is.
  auto ble = wires::ble::BleControlService::create({host, host, host, std::move(conns)}, std::move(runtime),
                                                   std::move(clock), timings);
  auto& lines = ble->lines();
  // The handler type is named in each call because the host derives from all six handler
  // interfaces. All are registered before the wire is returned, so a test starts with a handler
  // for each of these kinds.
  lines.handle<wires::ble::PairingHandler>(host);
  lines.handle<wires::ble::QuickShareHandler>(host);
  lines.handle<wires::ble::EnrollmentHandler>(host);
  lines.handle<wires::ble::PairStateHandler>(host);
  lines.handle<wires::ble::CertLinkHandler>(host);
  lines.handle<wires::ble::TransferHandler>(host);
  return ble;
}

}  // namespace pn::test
