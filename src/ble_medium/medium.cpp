/*
 * Simulates the air shared by BLE stacks on a virtual clock. Calls change stacks_ and links_
 * directly, but answers and events are put in queue_ by post and reach callers only while advance
 * runs. A connect passes through connect, perhaps a hold, and then complete_connect, which makes
 * the link that write and notify need; remove_link ends it. Faults such as lost frames, refused
 * connects and hung probes are settings of a stack, read when a call meets them. Nothing here
 * takes a lock, so calls must not overlap between threads.
 */
#include "ble_medium/medium.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pn::desktop::ble_medium {

// The result stays within 23 to 517 whatever the stacks ask for: 185 and 517 give 185, while 0 and
// 100 give 23. Links store the unclamped minimum, so write and notify bring it through here before
// comparing sizes.
std::uint32_t att_mtu(std::uint32_t a, std::uint32_t b) { return std::clamp(std::min(a, b), 23U, 517U); }

// Each section costs two bytes, length and type, beyond its data, and the flags count even for an
// empty list. One section with 16 data bytes comes to kFlagsBytes + 18.
std::size_t advert_bytes(const std::vector<AdSection>& sections) {
  std::size_t n = kFlagsBytes;
  for (const auto& s : sections) n += 2 + s.data.size();
  return n;
}

std::string address_text(std::uint64_t address) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (address >> 40) & 0xFF, (address >> 32) & 0xFF,
                     (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

// The peripheral's address goes first wherever a session is handed out. notify finds its link by
// building this text again and comparing, so the argument order must stay the same in all those
// places.
std::string session_text(std::uint64_t local, std::uint64_t remote) {
  return fmt::format("BluetoothLE#BluetoothLE{}-{}", address_text(local), address_text(remote));
}

// Deferrals still queued or held complete into nothing once this is gone.
Medium::~Medium() { alive_.reset(); }

// Runs items by due time, then by order of posting. The clock stands at an item's due time while
// it runs: from time 0, advance(1000) runs an item due at 300, and one it posts with a delay of
// 500 runs at 800 in the same call. Each item leaves queue_ before it runs, since its callback may
// post more.
void Medium::advance(std::uint64_t ms) {
  const std::uint64_t until = now_ms_ + ms;
  while (!queue_.empty() && queue_.begin()->first.first <= until) {
    auto node = queue_.extract(queue_.begin());
    now_ms_ = std::max(now_ms_, node.key().first);
    // Owner 0 is the medium itself. Items of a detached stack are dropped, so its sink isn't
    // called after detach.
    if (node.mapped().owner != 0 && !stacks_.contains(node.mapped().owner)) continue;
    node.mapped().run();
  }
  now_ms_ = until;
}

// Empty before the first attach; afterwards scan_tick keeps an item queued by posting itself
// again.
std::optional<std::uint64_t> Medium::next_due() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.begin()->first.first;
}

void Medium::post(std::uint64_t owner, std::uint64_t delay_ms, std::function<void()> run) {
  queue_.emplace(std::pair{now_ms_ + delay_ms, seq_++}, Item{owner, std::move(run)});
}

Medium::Stack* Medium::find(std::uint64_t address) {
  auto it = stacks_.find(address);
  return it == stacks_.end() ? nullptr : &it->second;
}

BleStackEvents* Medium::sink_of(std::uint64_t address) {
  Stack* s = find(address);
  return s ? s->sink : nullptr;
}

std::uint64_t Medium::attach(BleStackEvents* sink) {
  // Addresses count up and aren't reused, so an item queued for a detached stack can't reach a
  // later one.
  const std::uint64_t address = next_address_++;
  stacks_[address].sink = sink;
  if (!scan_ticking_) {
    scan_ticking_ = true;
    post(0, kScanIntervalMs, [this] { scan_tick(); });
  }
  return address;
}

// The stack is erased before its links end, so events meant for it are dropped while the other
// ends still hear of the loss. Its own held connects vanish unanswered; those held towards it stay
// and get Unreachable on release.
void Medium::detach(std::uint64_t address) {
  if (!stacks_.contains(address)) return;
  std::vector<Link> gone;
  for (const auto& l : links_)
    if (l.central == address || l.peripheral == address) gone.push_back(l);
  stacks_.erase(address);
  std::erase_if(held_connects_, [address](const HeldConnect& h) { return h.central == address; });
  for (const auto& l : gone) remove_link(l.central, l.peripheral, true);
}

// Every running watcher hears every advertisement once per interval.
void Medium::scan_tick() {
  // deliver_advert only posts, so no sink can attach or detach a stack during these loops.
  for (const auto& [listener, s] : stacks_) {
    if (!s.powered || !s.watching) continue;
    for (const auto& [advertiser, a] : stacks_)
      if (advertiser != listener) deliver_advert(advertiser, listener);
  }
  post(0, kScanIntervalMs, [this] { scan_tick(); });
}

// The listener is checked again at delivery, as it may stop or lose power in between. The
// advertiser is not: its sections are copied here, so an advertisement already queued is heard
// even after it stops.
void Medium::deliver_advert(std::uint64_t advertiser, std::uint64_t listener) {
  Stack* a = find(advertiser);
  Stack* l = find(listener);
  if (!a || !l || !a->powered || !a->advert || !l->powered || !l->watching) return;
  auto r = rssi_.find({advertiser, listener});
  const std::int16_t rssi = r == rssi_.end() ? kDefaultRssi : r->second;
  post(listener, 0, [this, listener, advertiser, rssi, sections = *a->advert] {
    Stack* l2 = find(listener);
    if (l2 && l2->powered && l2->watching) l2->sink->advertisement(advertiser, rssi, sections);
  });
}

Medium::Link* Medium::find_link(std::uint64_t central, std::uint64_t peripheral) {
  for (auto& l : links_)
    if (l.central == central && l.peripheral == peripheral) return &l;
  return nullptr;
}

// Lists the sessions at the time of the call, not of delivery, so links_ must be changed first.
// Two links ending in a row give two events, the second one session shorter.
void Medium::tell_subscribers(std::uint64_t peripheral) {
  std::vector<std::string> sessions;
  for (const auto& l : links_)
    if (l.peripheral == peripheral) sessions.push_back(session_text(peripheral, l.central));
  post(peripheral, 0, [this, peripheral, sessions = std::move(sessions)] {
    if (auto* sink = sink_of(peripheral)) sink->subscribers_changed(sessions);
  });
}

// Does nothing if the link is already gone. The central sees its failed writes before
// connection_lost, because items due together run in posting order. `tell_central` is false when
// the central itself disconnects.
void Medium::remove_link(std::uint64_t central, std::uint64_t peripheral, bool tell_central) {
  auto it = std::find_if(links_.begin(), links_.end(),
                         [&](const Link& l) { return l.central == central && l.peripheral == peripheral; });
  if (it == links_.end()) return;
  links_.erase(it);
  // The link's writes still held by the peripheral fail now: the central
  // must not wait for an answer that can no longer come over the air.
  for (auto w = pending_writes_.begin(); w != pending_writes_.end();) {
    if (w->second.central != central || w->second.peripheral != peripheral) {
      ++w;
      continue;
    }
    post(central, 0, [answer = std::move(w->second.answer)] { answer(GattStatus::Unreachable); });
    w = pending_writes_.erase(w);
  }
  if (tell_central)
    post(central, 0, [this, central, peripheral] {
      if (auto* sink = sink_of(central)) sink->connection_lost(peripheral);
    });
  tell_subscribers(peripheral);
}

// The sender's count is spent, by writes and notifications alike. With 2 left, its next two frames
// vanish and the third goes through; a lost frame is still answered with Success.
bool Medium::consume_loss(Stack& s) {
  if (s.lose_left == 0) return false;
  --s.lose_left;
  return true;
}

bool Medium::set_power(std::uint64_t address, bool on) {
  Stack* s = find(address);
  if (!s) return false;
  // Setting the present state again succeeds without an event.
  if (s->powered == on) return true;
  s->powered = on;
  if (!on) {
    const bool was_watching = s->watching;
    // Power on doesn't bring these back: the owner must start its watcher, server and
    // advertisement again. Settings such as the connect mode survive.
    s->watching = false;
    s->server = false;
    s->advert.reset();
    std::vector<Link> gone;
    for (const auto& l : links_)
      if (l.central == address || l.peripheral == address) gone.push_back(l);
    for (const auto& l : gone) remove_link(l.central, l.peripheral, true);
    // Posted after the links are removed, so the sink hears of lost connections first, then the
    // stopped watcher, then the radio.
    post(address, 0, [this, address, was_watching] {
      auto* sink = sink_of(address);
      if (!sink) return;
      if (was_watching) sink->watcher_stopped(true);
      sink->radio_state(false);
    });
  } else {
    post(address, 0, [this, address] {
      if (auto* sink = sink_of(address)) sink->radio_state(true);
    });
  }
  return true;
}

// Either address may be the central. If links run both ways, one call ends only the one from `a`
// to `b`.
bool Medium::drop_link(std::uint64_t a, std::uint64_t b) {
  if (find_link(a, b)) {
    remove_link(a, b, true);
    return true;
  }
  if (find_link(b, a)) {
    remove_link(b, a, true);
    return true;
  }
  return false;
}

bool Medium::lose_frames(std::uint64_t address, std::uint32_t count) {
  Stack* s = find(address);
  if (!s) return false;
  s->lose_left = count;
  return true;
}

// Affects later connects only; one already held waits on for its time or for release_held.
bool Medium::set_connect_mode(std::uint64_t address, ConnectMode mode, std::uint64_t hold_ms) {
  Stack* s = find(address);
  if (!s) return false;
  s->connect_mode = mode;
  s->hold_ms = hold_ms;
  return true;
}

// Replaces the count left over rather than adding to it.
bool Medium::set_transient(std::uint64_t address, std::uint32_t count) {
  Stack* s = find(address);
  if (!s) return false;
  s->transient_left = count;
  return true;
}

bool Medium::refuse_adverts(std::uint64_t address, bool refuse) {
  Stack* s = find(address);
  if (!s) return false;
  s->refuse_adverts = refuse;
  return true;
}

bool Medium::set_adapter_probe(std::uint64_t address, ProbeMode mode) {
  Stack* s = find(address);
  if (!s) return false;
  s->adapter_probe = mode;
  return true;
}

bool Medium::set_peripheral_probe(std::uint64_t address, ProbeMode mode) {
  Stack* s = find(address);
  if (!s) return false;
  s->peripheral_probe = mode;
  return true;
}

// Read by probe_peripheral and create_server, so a server that already exists keeps working.
bool Medium::set_peripheral(std::uint64_t address, bool available) {
  Stack* s = find(address);
  if (!s) return false;
  s->peripheral = available;
  return true;
}

// Links already up keep their size until the central connects again.
bool Medium::set_max_pdu(std::uint64_t address, std::uint32_t max_pdu) {
  Stack* s = find(address);
  if (!s) return false;
  s->max_pdu = max_pdu;
  return true;
}

bool Medium::set_rssi(std::uint64_t a, std::uint64_t b, std::int16_t rssi) {
  if (!find(a) || !find(b)) return false;
  rssi_[{a, b}] = rssi;
  rssi_[{b, a}] = rssi;
  return true;
}

std::vector<StackListing> Medium::listing() const {
  std::vector<StackListing> out;
  for (const auto& [address, s] : stacks_) {
    StackListing l{address, s.powered, s.watching, s.server, std::nullopt, s.max_pdu, {}};
    if (s.advert) {
      l.advert_bytes = advert_bytes(*s.advert);
      l.advert = *s.advert;
    }
    for (const auto& link : links_)
      if (link.central == address) l.central_links.push_back(link.peripheral);
    for (const auto& h : held_connects_) l.held_connects += h.central == address;
    out.push_back(std::move(l));
  }
  return out;
}

void Medium::probe_adapter(std::uint64_t self, std::function<void(ProbeAnswer)> answer) {
  Stack* s = find(self);
  // A hung probe never calls its answer, so a waiting caller needs its own time limit.
  if (!s || s->adapter_probe == ProbeMode::Hung) return;
  ProbeAnswer a = s->adapter_probe == ProbeMode::Refused ? ProbeAnswer{false, "the simulated adapter refused the probe"}
                                                         : ProbeAnswer{true, {}};
  post(self, 0, [answer = std::move(answer), a = std::move(a)] { answer(a); });
}

void Medium::probe_peripheral(std::uint64_t self, std::function<void(ProbeAnswer)> answer) {
  Stack* s = find(self);
  if (!s || s->peripheral_probe == ProbeMode::Hung) return;
  ProbeAnswer a{true, {}};
  // A refused probe takes precedence over a missing peripheral role.
  if (s->peripheral_probe == ProbeMode::Refused) a = {false, "the simulated adapter refused the probe"};
  else if (!s->peripheral) a = {false, "no peripheral role on this adapter"};
  post(self, 0, [answer = std::move(answer), a = std::move(a)] { answer(a); });
}

void Medium::radio_state(std::uint64_t self, std::function<void(bool)> answer) {
  Stack* s = find(self);
  if (!s) return;
  // Reports the power state at the time of the call; a later change follows as its own event.
  post(self, 0, [answer = std::move(answer), on = s->powered] { answer(on); });
}

void Medium::start_watcher(std::uint64_t self, std::function<void(StackResult)> answer) {
  Stack* s = find(self);
  if (!s) return;
  StackResult r;
  if (!s->powered) r = "the radio is off";
  else s->watching = true;
  post(self, 0, [answer = std::move(answer), r] { answer(r); });
  // A new watcher hears current advertisements right after its answer instead of waiting for the
  // next scan tick.
  if (!r)
    for (const auto& [advertiser, a] : stacks_)
      if (advertiser != self) deliver_advert(advertiser, self);
}

void Medium::stop_watcher(std::uint64_t self, std::function<void(StackResult)> answer) {
  Stack* s = find(self);
  if (!s) return;
  s->watching = false;
  post(self, 0, [answer = std::move(answer)] { answer(std::nullopt); });
}

void Medium::create_server(std::uint64_t self, std::function<void(StackResult)> answer) {
  Stack* s = find(self);
  if (!s) return;
  StackResult r;
  if (!s->powered) r = "the radio is off";
  else if (!s->peripheral) r = "no peripheral role on this adapter";
  else s->server = true;
  post(self, 0, [answer = std::move(answer), r] { answer(r); });
}

// The advertisement goes with the server. Links stay up and still carry writes, but new connects
// get NoService.
void Medium::release_server(std::uint64_t self) {
  Stack* s = find(self);
  if (!s) return;
  s->server = false;
  s->advert.reset();
}

void Medium::start_advertising(std::uint64_t self, std::vector<AdSection> sections,
                               std::function<void(StartAdvertAnswer)> answer) {
  Stack* s = find(self);
  if (!s) return;
  StartAdvertAnswer a;
  // The first failure wins. A start refused by `refuse_adverts` leaves an earlier advertisement on
  // the air.
  if (!s->powered) a.error = "the radio is off";
  else if (!s->server) a.error = "no GATT server";
  else if (s->refuse_adverts) a.error = "the simulated adapter refused the advertisement";
  if (!a.error) {
    // A legacy advertisement that would overflow goes out with its flags alone.
    a.status = AdvertStatus::Started;
    if (advert_bytes(sections) > kLegacyAdvertBytes) {
      sections.clear();
      a.status = AdvertStatus::StartedWithoutAllAdvertisementData;
    }
    s->advert = std::move(sections);
  }
  post(self, 0, [answer = std::move(answer), a] { answer(a); });
  if (!a.error)
    for (const auto& [listener, l] : stacks_)
      if (listener != self) deliver_advert(self, listener);
}

void Medium::stop_advertising(std::uint64_t self, std::function<void(StackResult)> answer) {
  Stack* s = find(self);
  if (!s) return;
  s->advert.reset();
  post(self, 0, [answer = std::move(answer)] { answer(std::nullopt); });
}

// The order of the checks matters: Unanswered and Refused return before the transient count is
// touched, and a transient failure comes before any hold. With a count of 2, two connects get
// Unreachable and the third goes on to the peripheral's mode.
void Medium::connect(std::uint64_t self, std::uint64_t peripheral, std::function<void(ConnectAnswer)> answer) {
  Stack* c = find(self);
  if (!c) return;
  Stack* p = find(peripheral);
  auto reply = [&](std::uint64_t delay, ConnectAnswer a) {
    post(self, delay, [answer = std::move(answer), a] { answer(a); });
  };
  if (!c->powered || self == peripheral) return reply(0, {ConnectAnswer::Outcome::NoDevice, GattStatus::Success, 0});
  if (!p || !p->powered) return reply(0, {ConnectAnswer::Outcome::Status, GattStatus::Unreachable, 0});
  switch (p->connect_mode) {
    case ConnectMode::Unanswered: return;
    case ConnectMode::Refused: return reply(0, {ConnectAnswer::Outcome::Status, GattStatus::AccessDenied, 0});
    default: break;
  }
  if (p->transient_left > 0) {
    --p->transient_left;
    return reply(0, {ConnectAnswer::Outcome::Status, GattStatus::Unreachable, 0});
  }
  // No due time exists for this hold, so it waits outside queue_ and advance can't complete it.
  if (p->connect_mode == ConnectMode::Held && p->hold_ms == 0) {
    held_connects_.push_back(HeldConnect{self, peripheral, std::move(answer)});
    return;
  }
  const std::uint64_t delay = p->connect_mode == ConnectMode::Held ? p->hold_ms : 0;
  // The link comes up when the answer is due, so a held connect holds the link too.
  post(self, delay, [this, self, peripheral, answer = std::move(answer)]() mutable {
    complete_connect(self, peripheral, std::move(answer));
  });
}

void Medium::complete_connect(std::uint64_t self, std::uint64_t peripheral,
                              std::function<void(ConnectAnswer)> answer) {
  Stack* c = find(self);
  Stack* p = find(peripheral);
  // Checked again because either stack may have left or lost power during the hold.
  if (!c || !c->powered || !p || !p->powered) return answer({ConnectAnswer::Outcome::Status, GattStatus::Unreachable, 0});
  if (!p->server) return answer({ConnectAnswer::Outcome::NoService, GattStatus::Success, 0});
  const std::uint32_t max_pdu = std::min(c->max_pdu, p->max_pdu);
  // Connecting again updates the existing link, so a pair has at most one link in each direction.
  if (Link* l = find_link(self, peripheral)) l->max_pdu = max_pdu;
  else links_.push_back(Link{self, peripheral, max_pdu});
  tell_subscribers(peripheral);
  // Called directly, as this already runs from queue_; the peripheral's subscriber event, only
  // posted above, comes after it.
  answer({ConnectAnswer::Outcome::Linked, GattStatus::Success, max_pdu});
}

std::size_t Medium::release_held() {
  // The list is emptied first, so connects held later wait for the next release. The count
  // includes connects that may still fail in complete_connect.
  auto held = std::exchange(held_connects_, {});
  for (auto& h : held)
    post(h.central, 0, [this, c = h.central, p = h.peripheral, answer = std::move(h.answer)]() mutable {
      complete_connect(c, p, std::move(answer));
    });
  return held.size();
}

// Three bytes of the MTU go to the ATT header: at 23, a value of 20 bytes fits and one of 21 gets
// ProtocolError. An oversized write doesn't use up a lost frame.
void Medium::write(std::uint64_t self, std::uint64_t peripheral, std::vector<std::uint8_t> value,
                   std::function<void(GattStatus)> answer) {
  Stack* c = find(self);
  if (!c) return;
  Link* l = find_link(self, peripheral);
  GattStatus st = GattStatus::Success;
  if (!l) st = GattStatus::Unreachable;
  else if (value.size() + 3 > att_mtu(l->max_pdu, l->max_pdu)) st = GattStatus::ProtocolError;
  else if (!consume_loss(*c)) {
    // Answered when the peripheral completes the write, as a radio that
    // defers its write responses does.
    const std::uint64_t id = next_write_++;
    // Stored before the request is posted, so that remove_link can fail the write even if the
    // peripheral hasn't seen it yet.
    pending_writes_.emplace(id, PendingWrite{self, peripheral, std::move(answer)});
    WriteDeferral done([alive = std::weak_ptr<Medium*>(alive_), id] {
      if (auto m = alive.lock()) (*m)->complete_write(id);
    });
    post(peripheral, 0, [this, self, peripheral, max_pdu = l->max_pdu, value = std::move(value), done] {
      // With the link gone, remove_link has already answered the central.
      if (!find_link(self, peripheral)) return;
      if (auto* sink = sink_of(peripheral))
        sink->write_requested(session_text(peripheral, self), max_pdu, value, done);
    });
    return;
  }
  post(self, 0, [answer = std::move(answer), st] { answer(st); });
}

void Medium::complete_write(std::uint64_t id) {
  // Erasing the entry makes sure a write is answered once: completing the same id again finds
  // nothing.
  auto it = pending_writes_.find(id);
  if (it == pending_writes_.end()) return;  // the link ended first
  post(it->second.central, 0, [answer = std::move(it->second.answer)] { answer(GattStatus::Success); });
  pending_writes_.erase(it);
}

// Unlike a write, a notification is answered without waiting for the other side, so Success
// doesn't show that the central received it.
void Medium::notify(std::uint64_t self, const std::string& session, std::vector<std::uint8_t> value,
                    std::function<void(GattStatus)> answer) {
  Stack* p = find(self);
  if (!p) return;
  Link* l = nullptr;
  for (auto& link : links_)
    if (link.peripheral == self && session_text(self, link.central) == session) l = &link;
  GattStatus st = GattStatus::Success;
  if (!l) st = GattStatus::Unreachable;
  else if (value.size() + 3 > att_mtu(l->max_pdu, l->max_pdu)) st = GattStatus::ProtocolError;
  else if (!consume_loss(*p)) {
    post(l->central, 0, [this, central = l->central, self, value = std::move(value)] {
      // The link may end between posting and delivery; the value is then dropped silently.
      if (!find_link(central, self)) return;
      if (auto* sink = sink_of(central)) sink->notification(self, value);
    });
  }
  post(self, 0, [answer = std::move(answer), st] { answer(st); });
}

// Ends only a link where `self` is the central; a peripheral can't drop its centrals this way.
void Medium::disconnect(std::uint64_t self, std::uint64_t peripheral) { remove_link(self, peripheral, false); }

}  // namespace pn::desktop::ble_medium
