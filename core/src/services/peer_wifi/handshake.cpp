/*
 * Runs the two sides of the group handshake as coroutines that return either the peer's address or
 * an error value. run_host brings the group up, sends the credentials and takes the joiner's
 * address from the reply; run_join mirrors it, reading its own address from the link table row
 * that adapter reports fill in. Both get the peer's lines through await_reply, which absorbs
 * keep-waiting notices. Both send such a notice before their blocking adapter call, since they
 * cannot talk to the peer during it.
 */
#include "services/peer_wifi/handshake.hpp"

#include <fmt/format.h>

#include "obs/log/log.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/sessions/paths/probe.hpp"
#include "services/sessions/sender/recv_deadline.hpp"

namespace pn::peer_wifi {

namespace asio = boost::asio;

namespace {

std::string short8(const std::string& id) { return id.substr(0, 8); }
std::string gen_text(const FormationSteps& s) { return std::to_string(s.key.generation); }

// Turns text into an address without throwing; empty or malformed text gives nullopt.
std::optional<boost::asio::ip::address> ip_of(const std::string& text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

constexpr std::string_view kOtherKind = "peer replied with another line kind";

}  // namespace

asio::awaitable<void> send_keep_waiting(ControlTransportHandle wire, const std::string& session_id,
                                        std::string_view stage, std::uint64_t wait_ms) {
  // The wait travels as asked; the receiving side caps it in ReplyWait::on_forming.
  auto sent = send_boxed(wire, ControlMessage(control::PeerWifiForming{session_id, std::string(stage), wait_ms}));
  if (Status s = co_await std::move(sent); !s)
    log::debug(kLog, {{"stage", std::string(stage)}, {"error", s.error().message()}},
               "the keep-waiting notice did not go out; the peer falls back to its base budget");
}

asio::awaitable<std::variant<ControlMessage, std::string>> await_reply(const FormationSteps& steps,
                                                                       std::string_view /*stage*/) {
  // Built once per call, so the 120 s ceiling covers the whole loop however many notices arrive.
  // Each new call starts a fresh wait.
  ReplyWait wait(steps.session_id, steps.clock->monotonic_ms());
  for (;;) {
    auto received = sessions::recv_until(*steps.clock, steps.wire, wait.limit());
    Result<std::optional<ControlMessage>> got = co_await std::move(received);
    // Three outcomes are told apart here: a receive error ends the wait with its own message, an
    // empty result means the limit passed, and a value is a line from the peer.
    if (!got) co_return got.error().message();
    if (!*got) co_return wait.expired_text(steps.clock->monotonic_ms());
    ControlMessage& line = **got;
    const auto* forming = line.get_if<control::PeerWifiForming>();
    // Any other kind of line ends the wait, expected or not. The caller checks the kind and uses
    // other_kind for a mismatch.
    if (!forming) co_return std::move(line);
    // A notice for another session yields Ignored and falls through to the next receive with the
    // deadline unchanged, so such lines cannot prolong the wait.
    auto verdict = wait.on_forming(*forming, steps.clock->monotonic_ms());
    if (std::holds_alternative<ReplyWait::Abandoned>(verdict)) co_return std::string("peer abandoned the formation");
    if (const auto* ext = std::get_if<ReplyWait::Extended>(&verdict))
      log::debug(kLog,
                 {{"peer", short8(steps.key.peer)},
                  {"consent", forming->stage == "consent" ? "true" : "false"},
                  {"granted_ms", std::to_string(ext->granted_ms)}},
                 "the peer is still forming — re-arming the wait");
  }
}

// The line is named in the log so a peer's stray message can be told apart.
Handshake other_kind(const FormationSteps& s, std::string stage, const ControlMessage& line) {
  log::debug(kLog, {{"peer", short8(s.key.peer)}, {"stage", stage}, {"kind", std::string(line.kind_name())}},
             "the peer's reply is not the line this stage waits for");
  // `stage` is moved only here, after the log line above has used it.
  return Handshake{std::move(stage), std::string(kOtherKind)};
}

// Fields are filled by position, so this order must follow the declaration of PeerWifiCreds. A
// swap between two fields of the same type would still compile.
control::PeerWifiCreds creds_line(const GroupCredentials& c, const std::string& session_id) {
  return control::PeerWifiCreds{session_id, c.ssid,     c.psk,        c.host_ip,  c.host_port,
                                c.band,     c.addressing, c.channel, c.joiner_ip, c.group_token};
}

// credentials_refusal looks at the raw line before this conversion, so the fallbacks below do not
// hide anything from its checks.
GroupCredentials creds_of(const control::PeerWifiCreds& l) {
  GroupCredentials c;
  c.ssid = l.ssid;
  c.psk = l.psk;
  c.host_ip = l.host_ip;
  c.host_port = l.host_port;
  // Unlisted values are replaced, not refused: band "6" becomes "unknown", and an unlisted
  // addressing becomes "host-dhcp".
  c.band = (l.band == "5" || l.band == "2.4") ? l.band : "unknown";
  c.addressing = (l.addressing == "static-joiner-ip" || l.addressing == "platform-assigned") ? l.addressing : "host-dhcp";
  c.channel = l.channel;
  c.joiner_ip = l.joiner_ip;
  c.group_token = l.group_token;
  return c;
}

asio::awaitable<std::variant<PeerAddr, PeerWifiError>> run_host(FormationSteps s) {
  // Has to go out before the blocking call. If bringing the group up takes 30 s, a joiner without
  // this notice would give up after 20 s of silence; the notice gives it 35 s from arrival.
  co_await send_keep_waiting(s.wire, s.session_id, "link", kHostLinkNoticeMs);
  log::debug(kLog, {{"peer", short8(s.key.peer)}, {"generation", gen_text(s)}},
             "host(): asking the adapter to bring the group up");
  // Returns the result directly, not through co_await, so this coroutine does not go on until the
  // adapter has answered and the captured `s` stays alive throughout.
  Result<GroupCredentials> hosted = async_runtime::run_blocking([&] { return s.port->host_group(s.key.generation); });
  log::debug(kLog, {{"ok", hosted ? "true" : "false"}}, "host(): the adapter answered");
  if (!hosted) co_return StageFailed{"host", hosted.error().message()};

  log::debug(kLog, {{"peer", short8(s.key.peer)}}, "sending the group credentials over the control anchor");
  auto sent = send_boxed(s.wire, ControlMessage(creds_line(*hosted, s.session_id)));
  // The group is already up here. This and the later error returns only report the failure; they
  // do not take the group down.
  if (Status ok = co_await std::move(sent); !ok) co_return Handshake{"send credentials", ok.error().message()};

  log::debug(kLog, {{"peer", short8(s.key.peer)}}, "waiting for the joiner's address on the group subnet");
  auto reply = co_await await_reply(s, "await group address");
  if (auto* error = std::get_if<std::string>(&reply)) co_return Handshake{"await group address", *error};
  // The pointer refers into `reply`, which therefore has to outlive the loop below.
  const auto* candidates = std::get<ControlMessage>(reply).get_if<control::Candidates>();
  if (!candidates) co_return other_kind(s, "await group address", std::get<ControlMessage>(reply));
  // The joiner's address decides where the sender dials: only a sealed line names it.
  if (!s.wire->is_sealed()) co_return Handshake{"await group address", "the joiner's address did not arrive sealed"};
  // The first lan-host candidate decides. Other kinds are skipped, but if that first one does not
  // parse the loop stops, and later lan-host entries are not tried.
  for (const auto& c : candidates->candidates) {
    if (c.kind != paths::kLanHost) continue;
    if (auto addr = paths::parse_socket_addr(c.addr)) co_return *addr;
    break;
  }
  co_return Handshake{"await group address", "no usable lan-host candidate on the group subnet"};
}

// The checks run from cheapest to most costly: line kind, sealing, contents and this device's
// ability all come before the adapter is asked to join anything.
asio::awaitable<std::variant<PeerAddr, PeerWifiError>> run_join(FormationSteps s) {
  log::debug(kLog, {{"peer", short8(s.key.peer)}}, "waiting for the host's group credentials");
  auto reply = co_await await_reply(s, "await credentials");
  if (auto* error = std::get_if<std::string>(&reply)) co_return Handshake{"await credentials", *error};
  const auto* line = std::get<ControlMessage>(reply).get_if<control::PeerWifiCreds>();
  if (!line) co_return other_kind(s, "await credentials", std::get<ControlMessage>(reply));
  // A group's secret and address count only from the sealed anchor.
  if (!s.wire->is_sealed()) co_return BadCredentials{"credentials did not arrive sealed"};
  if (auto why = credentials_refusal(*line, s.session_id)) co_return BadCredentials{*why};
  const GroupCredentials creds = creds_of(*line);
  // An absent native_group counts as unable to join.
  if (creds.addressing == "platform-assigned" && !s.local_caps.native_group.value_or(false))
    co_return StageFailed{"join", "the host's group is platform-paired and this device's Wi-Fi adapter cannot join one"};

  // 65 s lies under the 70 s cap, so the host grants it in full unless its ceiling comes first. It
  // has to cover both the join and the address polling below.
  co_await send_keep_waiting(s.wire, s.session_id, "link", kJoinLinkNoticeMs);
  log::debug(kLog, {{"peer", short8(s.key.peer)}, {"generation", gen_text(s)}},
             "join(): asking the adapter to associate with the peer's group");
  Status joined = async_runtime::run_blocking([&] { return s.port->join_group(creds, s.key.generation); });
  log::debug(kLog, {{"ok", joined ? "true" : "false"}}, "join(): the adapter reported the link state");
  if (!joined) co_return StageFailed{"join", joined.error().message()};

  // The port reports the address through the sink; the row holds it.
  std::optional<boost::asio::ip::address> local;
  // Counted from the end of the join, so a slow association does not use up the address limit.
  const std::int64_t give_up = s.clock->monotonic_ms() + kJoinAddressLimitMs;
  for (;;) {
    // The row is looked up again on each pass, because reports change it between polls. The
    // LinkTable copy refers to the same underlying table.
    auto row = LinkTable(s.table).row_of(s.key.generation);
    // A missing row counts as down as well, since a down report removes the row outright.
    if (!row || row->second.state == LinkState::Draining)
      co_return StageFailed{"join", fmt::format("the adapter reported bring-up {} down", s.key.generation)};
    // Up alone is not enough: a LinkFormed event can set it before any address is known. Text that
    // does not parse also keeps the loop polling.
    if (row->second.state == LinkState::Up && row->second.local_ip)
      if ((local = ip_of(*row->second.local_ip))) break;
    // Tested after the row, so an address that is there on the last pass still wins.
    if (s.clock->monotonic_ms() >= give_up)
      co_return StageFailed{"join", fmt::format("no address on the group subnet within {}s", kJoinAddressLimitMs / 1000)};
    (void)co_await s.clock->sleep_for(std::chrono::milliseconds(kJoinAddressPollMs));
  }

  // The port is this side's fixed group port, while the address returned at the end uses the port
  // the host sent.
  const std::string mine = paths::socket_addr_text(PeerAddr(*local, kGroupControlPort));
  auto announced =
      send_boxed(s.wire, ControlMessage(control::Candidates{s.session_id, {control::Candidate{"lan-host", mine}}}));
  // run_host is waiting for this line, so a failed send ends the attempt, unlike a lost
  // keep-waiting notice.
  if (Status ok = co_await std::move(announced); !ok) co_return Handshake{"announce group address", ok.error().message()};
  auto host = ip_of(creds.host_ip);  // checked above
  co_return PeerAddr(*host, creds.host_port);
}

}  // namespace pn::peer_wifi
