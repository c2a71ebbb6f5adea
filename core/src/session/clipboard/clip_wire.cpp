/*
 * Builds the sealed clipboard messages, sends one under a time limit, and works out which LAN
 * addresses are worth dialling. A push takes its targets from same_account_lan_targets, seals the
 * clip with update_message under the session key of an open wire, and hands the result to
 * send_line. Keys, clocks and transports come in from the caller, and no state is kept between
 * calls.
 */
#include "session/clipboard/clip_wire.hpp"

#include "domain/clipboard_error.hpp"
#include "services/clipboard/clip_seal.hpp"
#include "services/sessions/paths/probe.hpp"
#include "services/sessions/timeouts.hpp"

namespace pn::clipboard_sync {

namespace asio = boost::asio;

asio::awaitable<Status> send_line(Clock& clock, const ControlTransportHandle& transport, ControlMessage message) {
  // Without captures, the transport and the message live in the coroutine's own frame for as long
  // as the send runs. The int only gives the race a value to carry.
  auto send = [](ControlTransportHandle t, ControlMessage m) -> asio::awaitable<Result<int>> {
    auto sent = co_await send_boxed(std::move(t), std::move(m));
    if (!sent) co_return fail(sent.error());
    co_return 0;
  };
  auto race = sessions::race_recv<int>(send(transport, std::move(message)), clock.sleep_for(kSendLimit));
  auto first = co_await std::move(race);
  if (first.got) {
    if (!*first.got) co_return fail(first.got->error());
    co_return Status{};
  }
  if (!first.timed_out) co_return fail(PnError::cancelled());
  co_return fail(ErrorKind::Transport, "clipboard: push send timed out");
}

std::vector<LanTarget> same_account_lan_targets(const std::vector<UnifiedDevice>& rows) {
  std::vector<LanTarget> out;
  for (const auto& r : rows)
    if (r.same_account && r.device_id && r.lan_control_addr) out.push_back({*r.device_id, *r.lan_control_addr});
  return out;
}

namespace {

bool unroutable_hint(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xC0) == 64);
  }
  const auto b = a.to_v6().to_bytes();
  if (a.to_v6().is_v4_mapped()) return unroutable_hint(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
  return (b[0] == 0xfe && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xfc;
}

}  // namespace

std::optional<std::string> rearmed_lan_addr(const UnifiedDevice& row, const boost::asio::ip::address& remote) {
  const bool qualifies = row.paired || row.same_account || row.friend_account_id || row.on_server;
  if (!qualifies || unroutable_hint(remote) || row.on_lan) return std::nullopt;
  // Only the IP is compared: a row with the same IP and another port keeps its address, while one
  // that does not parse is replaced.
  if (row.lan_control_addr)
    if (auto current = paths::parse_socket_addr(*row.lan_control_addr); current && current->address() == remote)
      return std::nullopt;
  return paths::socket_addr_text(PeerAddr(remote, kLanControlPort));
}

Result<ControlMessage> update_message(const crypto::SecretKey32& session_key, const clipboard::ClipRecord& clip) {
  const std::string body = clipboard::write_clip_body(clipboard::ClipBody::from_record(clip));
  // Id, origin and time also travel outside the sealed body; as associated data, a change to one
  // of them makes the receiver's open fail.
  const auto aad = clipboard::update_aad(clip.clip_id, clip.origin_device, clip.ts_ms);
  auto sealed = clipboard::seal(session_key.span(), aad, crypto::as_bytes(body));
  if (!sealed) return fail(PnError::from_clipboard(sealed.error()));
  ControlMessage m(control::ClipboardUpdate{clip.clip_id, clip.origin_device, clip.ts_ms, std::move(sealed->nonce),
                                            std::move(sealed->sealed)});
  // A line the receiver would refuse is a failed push here, not a written one.
  auto line = m.to_json();
  if (!line) return fail(line.error());
  // The extra byte is the line end, so JSON of exactly 262,144 bytes is already refused.
  if (line->size() + 1 > kMaxLineBytes)
    return fail(PnError::from_clipboard(ClipboardError::payload_too_large(line->size() + 1, kMaxLineBytes)));
  return m;
}

Result<ControlMessage> fetch_message(const crypto::SecretKey32& session_key, const std::string& clip_id,
                                     const std::string& own_device_id) {
  // The plaintext is empty: the seal only ties the clip id and this device's id to the session
  // key.
  auto sealed = clipboard::seal(session_key.span(), clipboard::fetch_aad(clip_id, own_device_id), {});
  if (!sealed) return fail(PnError::from_clipboard(sealed.error()));
  return ControlMessage(control::ClipboardFetch{clip_id, std::move(sealed->nonce), std::move(sealed->sealed)});
}

}  // namespace pn::clipboard_sync
