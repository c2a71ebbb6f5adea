/*
 * Shares local copies with the account's other devices over the LAN and takes in theirs. A copy
 * passes the debounce and is recorded, then fan_out pushes it to one target after another; for
 * devices missed there, the server is asked for a wake, and a back-fill runs when one is sighted.
 * Pushes go through with_wire, which dials, exchanges keys, checks the peer and blocks until the
 * send ends, while serve_connection answers incoming wires as a coroutine. The debounce state, the
 * back-fill map and the wire cache each have their own lock. Nothing is published or back-filled
 * until start has run.
 */
#include "session/clipboard/clipboard_sync.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/clipboard_error.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/record/record.hpp"
#include "domain/record/stores.hpp"
#include "domain/routines/clipboard_routines.hpp"
#include "platform/thread/os_thread.hpp"
#include "obs/log/log.hpp"
#include "services/clipboard/clip_seal.hpp"
#include "services/clipboard/staging.hpp"
#include "services/sessions/paths/probe.hpp"
#include "services/sessions/timeouts.hpp"

namespace pn::clipboard_sync {

namespace asio = boost::asio;
namespace kex = nearby::same_account_kex;
using clipboard::ClipKind;
using clipboard::ClipRecord;

namespace {

constexpr std::string_view kTarget = kClipboardTarget;
constexpr std::string_view kPresenceTarget = "pn::svc::presence";

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string cut_utf8(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  // Here s is longer than max, so s[n] is a valid byte. It steps back while the first byte cut off
  // is a continuation byte: for "aé" (61 C3 A9) and max 2, s[2] is A9, so n becomes 1 and "a"
  // remains.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Holds the session weakly, so whoever keeps this handle does not keep the session alive. Once the
// session is gone a connection ends at once with success; while one is served, the locked pointer
// in the coroutine frame keeps the session alive.
class Connections final : public sessions::ClipboardConnections {
 public:
  explicit Connections(std::weak_ptr<ClipboardSync> sync) : sync_(std::move(sync)) {}
  asio::awaitable<Status> serve_connection(ControlTransportHandle transport) override {
    auto sync = sync_.lock();
    if (!sync) co_return Status{};
    co_return co_await sync->serve_connection(std::move(transport));
  }

 private:
  const std::weak_ptr<ClipboardSync> sync_;
};

}  // namespace

ClipboardSync::ClipboardSync(ClipboardSyncParts parts) : parts_(std::move(parts)) {}

// The flag gates publishing, on_sighted and each back-fill attempt; while it is false they return
// quietly, without an error.
void ClipboardSync::start() { running_.store(true); }

Status ClipboardSync::set_enabled(bool enabled) {
  StorageBackend& storage = *parts_.storage;
  // The service is switched before the clean-up, so a publish that starts meanwhile already sees
  // sharing as off and adds nothing new.
  parts_.clipboard->set_enabled(enabled);
  if (!enabled) {
    parts_.clipboard->set_last_local(std::nullopt);
    clear_served();
    backfill_.lock()->clear();
    {
      // Only the held copy goes; a thread may still be waiting for the window's end, so `waiting`
      // stays as it is and that thread will find nothing to publish.
      auto d = debounce_.lock();
      d->held.reset();
    }
    (void)storage.remove_dir_all(clipboard::staging::root(storage));
  }
  const ClipboardPrefs prefs{enabled};
  // The switch above has already taken effect in memory, so an error from here means only that the
  // choice was not stored.
  if (auto w = storage.write_atomic(storage.join(std::string(kClipboardPrefsFile)), record::write(prefs)); !w)
    return fail(ErrorKind::Io, "write clipboard prefs: {}", w.error().message());
  return {};
}
void ClipboardSync::async_stop() {
  // Back-fill threads read this before each attempt and end there; a push already under way is not
  // interrupted by it.
  running_.store(false);
  // Serves waiting for a manifest end.
  served_->clear();
}

std::shared_ptr<sessions::ClipboardConnections> ClipboardSync::connections() {
  return std::make_shared<Connections>(weak_from_this());
}

// ---- publish ----

Status ClipboardSync::publish_text(const std::string& text) { return publish_text_copy(text, 0); }

// `held` is 0 for a fresh copy, or the number pass_debounce gave a copy that waited out its
// window. Success also covers a copy that was held, dropped or skipped because sharing is off, and
// it says nothing about how many devices were reached.
Status ClipboardSync::publish_text_copy(const std::string& text, std::uint64_t held) {
  auto& svc = *parts_.clipboard;
  if (!running() || !svc.is_enabled()) return {};
  const std::int64_t now = parts_.clock->unix_now_ms();
  auto own = parts_.context->own_device_id();
  auto refuse = [&](PnError e) -> Status { return fail_files_publish(std::move(e)); };
  if (!own) return refuse(PnError::no_account());
  // The size and the debounce come first: a copy that does neither is not
  // remembered as published, so copying it again on purpose publishes it.
  if (text.size() > clipboard::kMaxTextBytes)
    return refuse(PnError::from_clipboard(ClipboardError::payload_too_large(text.size(), clipboard::kMaxTextBytes)));
  auto clip = ClipRecord::new_text(*own, text, now);
  if (!clip) return refuse(PnError::from_clipboard(clip.error()));
  // Quotes and control characters grow a text on the wire: one whose line
  // the receiver would refuse fails here, where the page hears of it. The
  // line's length does not depend on the key.
  if (auto line = update_message(crypto::SecretKey32{}, *clip); !line) return refuse(line.error());
  // The digest is noted only inside pass_debounce, once the window has passed, so a held copy is
  // not yet known as published and can go through later.
  const auto digest = clipboard::content_digest(ClipKind::Text, &text, nullptr);
  if (!pass_debounce(now, text, "text copy", [&] { return svc.note_local_copy(digest, now, *own); }, held)) return {};
  svc.record_clip(*clip, true);
  // A text copy ends the serving of the files clip before it (a fetch
  // being served keeps it until it ends).
  served_->stand_down_current();
  // Set before the fan-out, so a device sighted while the pushes are still running is already
  // offered this clip.
  svc.set_last_local(*clip);
  // Blocks for as long as the pushes take. The count is dropped: a device that was missed does not
  // make the publish fail.
  fan_out(*clip);
  return {};
}

// Returns true when the caller may publish now, and false when the copy was held, dropped or
// turned down by `note`. A copy inside the window replaces the one held before it, so a burst ends
// in its first and its last copy.
bool ClipboardSync::pass_debounce(std::int64_t now, HeldCopy copy, std::string_view what,
                                  const std::function<bool()>& note, std::uint64_t held) {
  std::int64_t until = 0;  // monotonic: the end of the window
  {
    auto d = debounce_.lock();
    // A held copy comes back here from the window's end after it left the
    // lock: a copy made since is newer, whether published or held itself.
    if (held != 0 && held != d->copies) {
      log::debug(kTarget, "a held {} is dropped: a newer copy came before it went", what);
      return false;
    }
    // A fresh copy takes the next number, a returning one keeps its own. If copy 7 is held and
    // copy 8 arrives, `copies` is 8 and the return of 7 is dropped above.
    const std::uint64_t number = held != 0 ? held : ++d->copies;
    const std::int64_t since = clipboard::sat_sub(now, d->last_publish_ms);
    if (since >= kDebounceMs) {
      // This copy is newer than any held one.
      d->held.reset();
      // Runs under the debounce lock, so two copies cannot both pass the same window. When it
      // refuses, last_publish_ms stays unchanged and no new window opens.
      if (!note()) return false;
      d->last_publish_ms = now;
      return true;
    }
    log::debug(kTarget, {{"since_last_ms", std::to_string(since)}, {"debounce_ms", std::to_string(kDebounceMs)}},
               "{} debounced — held for the end of the window", what);
    d->held = std::move(copy);
    d->held_copy = number;
    // One thread waits per window. It picks up whatever is held when it wakes, so later copies
    // only swap the content and do not move the end.
    if (d->waiting) return false;
    d->waiting = true;
    // The window is measured in wall time but waited out in monotonic time. With a window of 500
    // ms and a copy 200 ms after the last publish, the wait is 300 ms; if the wall clock was set
    // back, `since` is negative and the max keeps the wait to one full window.
    until = parts_.clock->monotonic_ms() + kDebounceMs - std::max<std::int64_t>(since, 0);
  }
  // Started after the lock is released, and with a weak pointer, so a pending wait does not keep
  // the session alive.
  auto started = spawn_os_thread("pn-clip-debounce", [weak = weak_from_this(), until] { publish_held(weak, until); });
  if (started) {
    started->detach();
  } else {
    auto d = debounce_.lock();
    // Without this reset, later copies would believe a thread is waiting and be held with nobody
    // to publish them.
    d->waiting = false;
    d->held.reset();
    log::warn(kTarget, {{"error", started.error().display()}}, "a debounced copy is dropped: no thread to wait with");
  }
  return false;
}

// Body of the waiting thread. It takes the clock out and lets go of the session before sleeping,
// so the session can end during the wait, and then locks it again.
void ClipboardSync::publish_held(std::weak_ptr<ClipboardSync> weak, std::int64_t until_ms) {
  std::shared_ptr<Clock> clock;
  if (auto self = weak.lock()) clock = self->parts_.clock;
  if (!clock) return;
  clock->sleep_blocking_until(until_ms);
  auto self = weak.lock();
  if (!self) return;
  std::optional<HeldCopy> held;
  std::uint64_t number = 0;
  {
    auto d = self->debounce_.lock();
    // Cleared before publishing: if the copy lands in a window again, pass_debounce must be able
    // to start a new wait. The lock is also released first, because publishing takes it.
    d->waiting = false;
    held = std::move(d->held);
    number = d->held_copy;
    // Moving from an optional leaves it engaged with a moved-from value, so it has to be emptied
    // explicitly.
    d->held.reset();
  }
  if (!held) return;  // a later copy was published meanwhile
  // Published as if copied now, unless a newer copy comes first.
  if (auto* text = std::get_if<std::string>(&*held)) {
    (void)self->publish_text_copy(*text, number);
  } else if (auto id = self->publish_files_copy(std::get<std::vector<std::filesystem::path>>(*held), number); !id) {
    log::debug(kTarget, {{"error", id.error().display()}}, "a debounced file copy was not published");
  }
}

// Pushes to one target after another on the calling thread, so a silent device delays those behind
// it, by up to 5 s for the opening alone. The result counts pushes that were written, not clips
// the peers accepted.
std::size_t ClipboardSync::fan_out(const ClipRecord& clip) {
  const auto rows = parts_.context->unified_rows();
  const auto targets = same_account_lan_targets(rows);
  log::debug(kTarget,
             {{"clip_id", clip.clip_id},
              {"kind", std::string(clipboard::kind_tag(clip.kind))},
              {"targets", std::to_string(targets.size())}},
             "clipboard publish fan-out");
  std::vector<std::string> delivered;
  if (targets.empty()) {
    // With no target at all, each sibling counts as missed, so the server may still be asked for a
    // wake.
    wake_missed(delivered);
    // These counts serve only the log line, to tell an account without other devices from one
    // whose devices have no LAN address.
    const auto same = std::count_if(rows.begin(), rows.end(), [](const UnifiedDevice& r) { return r.same_account; });
    const auto without = std::count_if(rows.begin(), rows.end(), [](const UnifiedDevice& r) {
      return r.same_account && !r.lan_control_addr;
    });
    log::debug(kTarget,
               {{"clip_id", clip.clip_id},
                {"rows", std::to_string(rows.size())},
                {"same_account_rows", std::to_string(same)},
                {"same_account_rows_without_lan_addr", std::to_string(without)}},
               "clipboard publish reached NO peers — no same-account device holds a LAN address");
    return 0;
  }
  for (const auto& t : targets) {
    auto pushed = push(t, clip);
    if (pushed) {
      // Only written pushes are listed; wake_missed treats the siblings that are not in this list
      // as missed.
      delivered.push_back(t.device_id);
      log::debug(kTarget, {{"peer", t.device_id}, {"addr", t.addr}, {"clip_id", clip.clip_id}}, "clipboard push written");
    } else {
      log::debug(kTarget,
                 {{"peer", t.device_id}, {"addr", t.addr}, {"clip_id", clip.clip_id}, {"error", pushed.error().display()}},
                 "clipboard push failed");
    }
  }
  log::debug(kTarget,
             {{"clip_id", clip.clip_id},
              {"targets", std::to_string(targets.size())},
              {"sent", std::to_string(delivered.size())}},
             "clipboard publish fan-out done");
  wake_missed(delivered);
  return delivered.size();
}

void ClipboardSync::wake_missed(const std::vector<std::string>& delivered) {
  if (!parts_.context->own_device_id()) return;
  // Siblings come from the account's relations, not from the LAN rows, so a device that has no row
  // now is noticed too. With siblings A and B and only A delivered, all_reached is false and the
  // wake goes out.
  const auto siblings = parts_.relations->sibling_device_ids();
  const bool all_reached = std::all_of(siblings.begin(), siblings.end(), [&](const std::string& s) {
    return std::find(delivered.begin(), delivered.end(), s) != delivered.end();
  });
  if (siblings.empty() || all_reached) return;
  log::debug(kTarget, {{"siblings", std::to_string(siblings.size())}, {"delivered", std::to_string(delivered.size())}},
             "a same-account device missed the clip over LAN — asking the server to wake it");
  if (!parts_.context->can_wake()) {
    log::debug(kPresenceTarget, {{"kind", "clipboard"}}, "push wake skipped — no account or no signal server configured");
    return;
  }
  // One wake for the whole clip, however many siblings missed it; no clip content is passed along.
  parts_.context->push_wake();
}

void ClipboardSync::stand_down(const PnError& error) {
  // Otherwise a device sighted later could be back-filled with the earlier clip, although the user
  // has copied something newer since.
  parts_.clipboard->set_last_local(std::nullopt);
  log::warn(kTarget, {{"error", error.display()}}, "local copy could not be published — stood down the clip before it");
  parts_.clipboard->raise(clipboard::event::Failed{"", "clip-publish-failed: " + error.display()});
}

// Sends the text of one history row to one chosen device. It skips the debounce, the history and
// the last local clip, so neither the other devices nor a later back-fill see it. Unlike a
// publish, the result is that of the push itself.
Status ClipboardSync::copy_entry_to_device(const std::string& key, const std::string& device_id) {
  auto& svc = *parts_.clipboard;
  if (!svc.is_enabled()) return fail(PnError::from_clipboard(ClipboardError::of(ClipboardError::Kind::Disabled)));
  auto text = svc.history_entry(key);
  if (!text) return fail(PnError::invalid_argument(fmt::format("clipboard history {} has no re-sendable text", key)));
  // Only a same-account device with a LAN address now: clipboard contents
  // never go through the server or a relay.
  const auto targets = same_account_lan_targets(parts_.context->unified_rows());
  auto target = std::find_if(targets.begin(), targets.end(), [&](const LanTarget& t) { return t.device_id == device_id; });
  if (target == targets.end()) return fail(PnError::from_clipboard(ClipboardError::of(ClipboardError::Kind::NoLanPath)));
  auto own = parts_.context->own_device_id();
  if (!own) return fail(PnError::no_account());
  // The text goes out as a new clip with this device as origin and the present time, because
  // receivers drop an update whose origin is not the device they exchanged keys with.
  auto clip = ClipRecord::new_text(*own, *text, parts_.clock->unix_now_ms());
  if (!clip) return fail(PnError::from_clipboard(clip.error()));
  log::debug(kTarget, {{"peer", device_id}, {"clip_id", clip->clip_id}}, "clipboard history row re-sent to one device");
  return push(*target, *clip);
}

Status ClipboardSync::push(const LanTarget& target, const ClipRecord& clip) {
  // The message can only be built inside the operation, as the session key exists once the wire is
  // open. The captured clip lives in the operation, which with_wire keeps until the send has
  // ended.
  return with_wire(target.device_id, target.addr, [this, clip](ClipWire& wire) -> asio::awaitable<Status> {
    auto message = update_message(wire.session_key, clip);
    if (!message) co_return fail(message.error());
    co_return co_await send_line(*parts_.clock, wire.transport, std::move(*message));
  });
}

// ---- back-fill ----

void ClipboardSync::on_sighted(const std::string& device_id) {
  if (!running() || !parts_.clipboard->is_enabled()) return;
  // Without a current local clip there is nothing to offer to the device that appeared.
  auto clip = parts_.clipboard->last_local_if_current();
  if (!clip) return;
  const auto targets = same_account_lan_targets(parts_.context->unified_rows());
  auto target = std::find_if(targets.begin(), targets.end(), [&](const LanTarget& t) { return t.device_id == device_id; });
  if (target == targets.end()) return;
  {
    auto map = backfill_.lock();
    // The map holds the clip id last offered to each device. A second sighting with the same clip
    // stops here, while a newer clip has another id and goes through. The entry is written before
    // the thread starts, so two quick sightings do not start two back-fills.
    if (auto it = map->find(device_id); it != map->end() && it->second == clip->clip_id) {
      log::debug(kTarget, {{"peer", device_id.substr(0, 16)}},
                 "clipboard back-fill debounced — already sent in this reachability window");
      return;
    }
    (*map)[device_id] = clip->clip_id;
  }
  log::debug(kTarget, {{"peer", device_id.substr(0, 16)}, {"clip_id", clip->clip_id}},
             "clipboard back-fill to a device that appeared after the copy");
  // The push blocks, so it gets its own thread, with copies of the target and the clip because
  // both are locals here.
  auto started = spawn_os_thread("pn-clip-backfill", [weak = weak_from_this(), t = *target, c = *clip]() mutable {
    run_backfill(std::move(weak), std::move(t), std::move(c));
  });
  if (!started) {
    // Nothing was sent, so the entry must not block the next sighting.
    clipboard::rearm_backfill(backfill_, device_id);
    log::debug(kTarget, {{"error", started.error().display()}}, "clipboard back-fill failed");
    return;
  }
  started->detach();
}

// Ends the reachability window: when the device is sighted again, the same clip may be offered
// once more.
void ClipboardSync::on_lost(const std::string& device_id) { clipboard::rearm_backfill(backfill_, device_id); }

void ClipboardSync::run_backfill(std::weak_ptr<ClipboardSync> weak, LanTarget target, ClipRecord clip) {
  // Pause n follows failed attempt n and the last attempt has none, so four pauses serve at most
  // five attempts; a higher kBackfillAttempts needs more entries here. In full they add up to 15
  // s.
  static constexpr std::int64_t kPausesMs[] = {1'000, 2'000, 4'000, 8'000};
  for (int attempt = 1; attempt <= kBackfillAttempts; ++attempt) {
    auto self = weak.lock();
    if (!self || !self->running()) return;
    auto pushed = self->push(target, clip);
    if (pushed) {
      log::debug(kTarget, {{"peer", target.device_id.substr(0, 16)}}, "clipboard back-fill delivered");
      return;
    }
    log::debug(kTarget, {{"peer", target.device_id.substr(0, 16)}, {"error", pushed.error().display()}},
               "clipboard back-fill failed");
    if (attempt == kBackfillAttempts) {
      clipboard::rearm_backfill(self->backfill_, target.device_id);
      log::debug(kTarget, {{"peer", target.device_id.substr(0, 16)}},
                 "clipboard back-fill gave up — re-armed for this peer's next appearance");
      return;
    }
    // A copy of the clock's handle, because the sleep happens after the session has been released.
    const auto clock = self->parts_.clock;
    self.reset();  // the pause holds nothing of the session
    clock->sleep_blocking_for(std::chrono::milliseconds(kPausesMs[attempt - 1]));
    self = weak.lock();
    if (!self) return;
    // The clip may have been replaced or cleared during the pause. Retrying would then put an
    // outdated clip on the peer, so the attempts end.
    auto current = self->parts_.clipboard->last_local_if_current();
    if (!current || current->clip_id != clip.clip_id) return;
  }
}

// ---- the dialling side ----

asio::awaitable<Result<ClipWire>> ClipboardSync::open(PeerAddr addr, std::string addr_text) {
  // A fresh random id for each opening, drawn before dialling so that a failing random source
  // costs no connection.
  std::array<std::uint8_t, 16> sid{};
  if (auto drawn = crypto::os_random().fill(sid); !drawn)
    co_return fail(ErrorKind::Internal, "csprng clipboard session id: {}", drawn.error());
  auto identity = parts_.context->kex_identity();
  if (!identity) co_return fail(identity.error());
  // The coroutine takes its arguments by value but the session as a raw pointer. That holds
  // because with_wire blocks its caller until the opening is over.
  auto body = [](ClipboardSync* self, PeerAddr a, outbound::KexIdentity me,
                 std::array<std::uint8_t, 16> session_id) -> asio::awaitable<Result<ClipWire>> {
    auto dialled = co_await self->parts_.context->dial(a);
    if (!dialled) co_return fail(dialled.error());
    ControlTransportHandle t = *dialled;
    if (auto sent = co_await send_boxed(t, ControlMessage(control::ClipboardHello{})); !sent) co_return fail(sent.error());
    auto keys = co_await outbound::initiate(t, me, session_id, session_kex::OwnAccount{}, *self->parts_.clock);
    if (!keys) {
      t->close();
      co_return fail(keys.error());
    }
    co_return ClipWire{t, keys->session_key, keys->peer_device_id};
  };
  // One 5 s limit covers dialling, the hello and the key exchange together, not each step on its
  // own.
  auto race = sessions::race_recv<ClipWire>(body(this, addr, std::move(*identity), sid), parts_.clock->sleep_for(kOpenLimit));
  auto first = co_await std::move(race);
  if (first.got) co_return std::move(*first.got);
  if (!first.timed_out) co_return fail(PnError::cancelled());
  co_return fail(ErrorKind::Transport, "clipboard: peer at {} did not complete the KEX in time", addr_text);
}

// Opens a new wire, checks who answered, runs `op` on it and caches the wire only if `op`
// succeeded. It blocks the calling thread throughout, and an address that does not parse fails
// before anything is dialled.
Status ClipboardSync::with_wire(const std::string& device_id, const std::string& addr, WireOp op) {
  auto parsed = paths::parse_socket_addr(addr);
  if (!parsed) return fail(ErrorKind::InvalidArgument, "bad lan_control_addr {}: not an IP socket address", addr);
  auto run = [](ClipboardSync* self, PeerAddr a, std::string text, std::string peer,
                WireOp operation) -> asio::awaitable<Status> {
    auto wire = co_await self->open(a, text);
    if (!wire) co_return fail(wire.error());
    // A LAN address can by now belong to another device. The key exchange shows who really
    // answered, and the check comes before `op` so that no clip reaches the wrong one.
    if (wire->peer_device_id != peer) {
      wire->transport->close();
      co_return fail(ErrorKind::Protocol, "clipboard: the device at {} is not {}", text, peer.substr(0, 16));
    }
    auto done = co_await operation(*wire);
    if (!done) {
      wire->transport->close();
      co_return done;
    }
    // The lock is held to the end of the coroutine, so no co_await may be added below it.
    auto cache = self->wire_cache_.lock();
    // One wire is kept per peer. The replaced one is closed here, unless both entries share the
    // same transport, which must stay open.
    if (auto old = cache->find(peer); old != cache->end() && old->second.wire.transport != wire->transport)
      old->second.wire.transport->close();
    (*cache)[peer] = CachedWire{std::move(*wire), self->parts_.clock->monotonic_ms()};
    co_return Status{};
  };
  return parts_.runtime->block_on(run(this, *parsed, addr, device_id, std::move(op)));
}

// ---- the answering side ----

asio::awaitable<Status> ClipboardSync::serve_connection(ControlTransportHandle transport) {
  auto& svc = *parts_.clipboard;
  if (!svc.is_enabled()) {
    log::debug(kTarget, "refusing a clipboard connection — sharing is disabled on this device");
    co_return Status{};
  }
  // The clipboard-hello has been read before this point; the next message must be the
  // session-hello, and a peer that stays silent is cut off after kHelloLimit.
  auto race = sessions::race_recv<ControlMessage>(recv_boxed(transport), parts_.clock->sleep_for(kHelloLimit));
  auto first = co_await std::move(race);
  if (!first.got) {
    if (!first.timed_out) co_return fail(PnError::cancelled());
    co_return fail(ErrorKind::Transport, "clipboard: no session-hello from peer (silent peer / stalled link)");
  }
  if (!*first.got) co_return fail(first.got->error());
  auto* hello = (*first.got)->get_if<control::SessionHello>();
  if (!hello)
    co_return fail(ErrorKind::Protocol, "clipboard: expected session-hello after clipboard-hello, got {}",
                   (*first.got)->kind_name());
  auto sid = encoding::from_hex_array<16>(hello->session_id);
  // The id must be exactly 32 hex characters, which decode to the 16 bytes the key exchange takes.
  if (!sid || hello->session_id.size() != 32) co_return fail(ErrorKind::Protocol, "clipboard: bad session id");
  auto me = parts_.context->hello_identity();
  if (!me) co_return fail(me.error());
  // Checked before the key exchange, so a revoked device gets no answer to its hello. It also has
  // to come before `me` is moved into respond below, as it reads the account key.
  if (auto verified = session_kex::verify_hello(session_kex::fields_of(*hello), me->account_key)) {
    const std::string device = encoding::to_hex(crypto::sha256(verified->body.did));
    if (parts_.relations->revoked(device)) {
      log::warn(kTarget, {{"peer", device.substr(0, 16)}},
                "refusing a clipboard connection from a REVOKED same-account device (Spec 2 §5)");
      co_return Status{};
    }
  }
  auto keys = co_await kex::respond(transport, std::move(*me), *sid, *hello, kex::SameAccountLane{});
  if (!keys) co_return fail(keys.error());
  // The peer's id is the hash of the device key from the key exchange, in hex. The handlers below
  // compare frames with this id rather than with one the peer merely states.
  ClipWire wire{transport, keys->session_key, encoding::to_hex(crypto::sha256(keys->peer_device_pub))};
  // Offered only after the key exchange, when it is known whose address this is. The work runs on
  // a blocking worker and holds its own handle to the context.
  if (auto remote = transport->peer_addr()) {
    auto context = parts_.context;
    co_await parts_.runtime->spawn_blocking([context, peer = wire.peer_device_id, addr = *remote] {
      context->rearm_lan_hint(peer, addr);
      return 0;
    });
  }
  // The idle timer starts anew for each message, so a busy wire can stay open indefinitely. A
  // closed or quiet wire is a normal end: both leave the loop for the clean-up below and report
  // success.
  while (true) {
    auto next = co_await sessions::race_recv<ControlMessage>(recv_boxed(transport), parts_.clock->sleep_for(kIdleLimit));
    if (!next.got) break;  // quiet for 45 s
    if (!*next.got) {
      log::debug(kTarget, {{"peer", wire.peer_device_id.substr(0, 16)}, {"error", next.got->error().display()}},
                 "clipboard control wire closed");
      break;
    }
    ControlMessage& m = **next.got;
    // Other message kinds are ignored and the loop reads on. A frame that on_update or on_pull
    // rejects is only logged, so one bad frame does not end the connection.
    if (auto* update = m.get_if<control::ClipboardUpdate>())
      co_await on_update(wire, std::move(*update));
    else if (auto* pull = m.get_if<control::ClipboardPull>())
      co_await on_pull(wire, *pull);
    else if (auto* fetch = m.get_if<control::ClipboardFetch>())
      on_fetch(wire, *fetch);
  }
  // The job gets its own handles to the service and the clock and so does not depend on this
  // object.
  auto service = parts_.clipboard;
  auto clock = parts_.clock;
  co_await parts_.runtime->spawn_blocking([service, clock] {
    service->expire_pending(clock->unix_now_ms());
    return 0;
  });
  co_return Status{};
}

asio::awaitable<void> ClipboardSync::on_update(const ClipWire& wire, control::ClipboardUpdate update) {
  // A device pushes only its own clips.
  if (update.origin_device != wire.peer_device_id) {
    log::warn(kTarget, {{"peer", wire.peer_device_id.substr(0, 16)}, {"origin", update.origin_device.substr(0, 16)}},
              "clipboard frame origin does not match the KEX'd peer — dropping");
    co_return;
  }
  // Must match what update_message sealed with, and must be built before the id and origin are
  // moved out of `update` further down.
  const auto aad = clipboard::update_aad(update.clip_id, update.origin_device, update.ts_ms);
  auto body = clipboard::open_body(wire.session_key.span(), update.nonce, update.sealed, aad);
  // Starts out as an error, so it holds a body only if the frame was opened and then parsed; the
  // log below picks the error of the step that failed.
  std::expected<clipboard::ClipBody, ClipboardError> clip_body = std::unexpected(ClipboardError::seal(""));
  if (body) clip_body = clipboard::read_clip_body(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!body || !clip_body) {
    log::warn(kTarget, {{"error", (body ? clip_body.error() : body.error()).display()}}, "clipboard frame failed to open");
    co_return;
  }
  if (clip_body->kind != "text" && clip_body->kind != "files") {
    log::warn(kTarget, {{"kind", clipboard::first_chars(clip_body->kind, 32)}},
              "clip of a kind this build does not know — dropping the clip, keeping the connection");
    co_return;
  }
  // Id, origin and time come from the frame, where the seal covers them as associated data; kind,
  // text and files come from the sealed body.
  ClipRecord clip;
  clip.clip_id = std::move(update.clip_id);
  clip.origin_device = std::move(update.origin_device);
  clip.ts_ms = update.ts_ms;
  clip.kind = clip_body->kind == "files" ? ClipKind::Files : ClipKind::Text;
  clip.text = std::move(clip_body->text);
  clip.files = std::move(clip_body->files);
  clip.rel_paths = std::move(clip_body->rel_paths);
  // Long names are shortened, not refused, and the cut does not split a UTF-8 character.
  if (clip.files)
    for (auto& f : *clip.files) f.file_name = cut_utf8(f.file_name, kMaxFileNameBytes);
  // Applies to files clips only: their id must be 32 lowercase hex digits, and one in uppercase is
  // dropped as well.
  if (clip.kind == ClipKind::Files && !encoding::is_lower_hex(clip.clip_id, 32)) {
    log::warn(kTarget, {{"peer", wire.peer_device_id.substr(0, 16)}}, "file clip carries a malformed clip id — dropping");
    co_return;
  }
  auto service = parts_.clipboard;
  // Runs on a blocking worker, and the wire reads its next message only after this has finished.
  // Whether the clip was accepted is not reported to the peer.
  co_await parts_.runtime->spawn_blocking([service, clip = std::move(clip)] {
    (void)service->accept_remote(clip);
    return 0;
  });
}

asio::awaitable<void> ClipboardSync::on_pull(const ClipWire& wire, const control::ClipboardPull& pull) {
  // The associated data carries the pull label and the requester's id, so another kind of frame,
  // or a pull sealed for another device, does not open here.
  auto body = clipboard::open_body(wire.session_key.span(), pull.nonce, pull.sealed,
                                   clipboard::label_aad(clipboard::kPullLabel, wire.peer_device_id));
  // A pull carries no content; a body that opens but is not empty is turned into an error and
  // dropped like one that failed to open.
  if (body && !body->empty()) body = std::unexpected(ClipboardError::seal("pull body must be empty"));
  if (!body) {
    log::warn(kTarget, {{"error", body.error().display()}}, "clipboard pull failed to open — dropping");
    co_return;
  }
  // Stays empty when sharing is off, when there is no clip or when the clip is too large. The
  // empty answer is still sent, so the requester need not wait for a timeout to learn there is
  // nothing.
  clipboard::PullAnswer answer;
  if (!parts_.clipboard->is_enabled()) {
    log::debug(kTarget, "answering a pull with nothing — sharing was switched off on this device");
  } else if (auto latest = parts_.clipboard->latest()) {
    answer = clipboard::PullAnswer::from_record(&*latest);
    // Measured on the JSON before sealing. An answer over the limit is replaced as a whole, never
    // cut short.
    if (clipboard::write_pull_answer(answer).size() > kMaxPullAnswerBytes) {
      log::debug(kTarget, "the current clip is too large to answer a pull with");
      answer = clipboard::PullAnswer{};
    }
  }
  const std::string json = clipboard::write_pull_answer(answer);
  // The reply has a label of its own, so a pull and its answer cannot pass for one another under
  // the shared session key.
  auto sealed = clipboard::seal(wire.session_key.span(),
                                clipboard::label_aad(clipboard::kPullReplyLabel, wire.peer_device_id),
                                crypto::as_bytes(json));
  if (!sealed) {
    log::warn(kTarget, {{"error", sealed.error().display()}}, "could not seal a clipboard pull answer");
    co_return;
  }
  auto sent = co_await send_boxed(wire.transport,
                                  ControlMessage(control::ClipboardPullReply{sealed->nonce, sealed->sealed}));
  if (!sent) log::debug(kTarget, {{"error", sent.error().display()}}, "clipboard pull answer could not be written");
}

}  // namespace pn::clipboard_sync
