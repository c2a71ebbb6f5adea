#include "wires/ble/router.hpp"

#include <nlohmann/json.hpp>

#include "domain/wire/control/session_messages.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::wires::ble {

namespace {

std::atomic<std::uint64_t> g_write_turns{1};

std::string cut16(std::string_view s) { return std::string(s.substr(0, 16)); }

// The peer's receive MTU when the line is an "mtu-adv" object.
std::optional<std::uint16_t> read_mtu_adv(const std::string& line) {
  if (line.find("mtu-adv") == std::string::npos) return std::nullopt;
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("type") || !j.contains("rxMtu")) return std::nullopt;
  const auto& type = j["type"];
  const auto& rx = j["rxMtu"];
  if (!type.is_string() || type.get<std::string>() != "mtu-adv") return std::nullopt;
  if (!rx.is_number_unsigned() || rx.get<std::uint64_t>() > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(rx.get<std::uint64_t>());
}

std::optional<PeekedSaltAdvert> read_salt_adv(const std::string& line) {
  if (line.find("seal-salt") == std::string::npos) return std::nullopt;
  auto parsed = ControlMessage::decode_line(line);
  if (!parsed) return std::nullopt;
  const auto* adv = parsed->get_if<control::SealSaltAdv>();
  if (!adv || adv->salt.size() != 32) return std::nullopt;
  PeekedSaltAdvert out;
  for (std::size_t i = 0; i < 16; ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(adv->salt[2 * i]), lo = hex(adv->salt[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.salt[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (adv->mac) {
    out.mac = adv->mac;
    out.fresh = adv->fresh;
  }
  return out;
}

}  // namespace

LineQueue::Push LineQueue::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Push::Closed;
    if (lines_.size() >= kInboundLineCap) return Push::Full;
    lines_.push_back(std::move(line));
  }
  changed_.notify_all();
  return Push::Taken;
}

void LineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<std::string> LineQueue::try_next() {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

bool LineQueue::closed() {
  std::lock_guard lock(mutex_);
  return closed_ && lines_.empty();
}

std::size_t LineQueue::size() {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

boost::asio::awaitable<Result<std::string>> LineQueue::next() {
  for (;;) {
    const auto ticket = changed_.arm();
    {
      std::lock_guard lock(mutex_);
      if (!lines_.empty()) {
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        co_return line;
      }
      if (closed_) co_return fail(ErrorKind::Transport, "ble raw closed");
    }
    auto wait = changed_.wait(ticket);
    if (!co_await std::move(wait)) co_return fail(ErrorKind::Transport, "ble raw closed");
  }
}

BleRawConn::BleRawConn(std::string conn_id, std::shared_ptr<BleRadio> radio, std::weak_ptr<BleRouter> router,
                       std::shared_ptr<std::atomic<std::uint32_t>> budget, std::shared_ptr<std::mutex> write_lock,
                       std::uint64_t turn, std::shared_ptr<LineQueue> inbound)
    : conn_id_(std::move(conn_id)), radio_(std::move(radio)), router_(std::move(router)), budget_(std::move(budget)),
      write_lock_(std::move(write_lock)), turn_(turn), inbound_(std::move(inbound)) {}

Status BleRawConn::write_line(std::string_view line) {
  const std::uint16_t msg_id = next_msg_id_.fetch_add(1);
  const std::uint32_t budget = budget_->load();
  std::lock_guard write(*write_lock_);
  std::optional<std::string> refused = std::string("closed");
  if (auto router = router_.lock()) refused = router->refused_turn(conn_id_, turn_);
  if (refused) {
    log::warn(log_targets::wire_ble,
              {{"conn", cut16(conn_id_)},
               {"gen", std::to_string(turn_)},
               {"live", *refused},
               {"bytes", std::to_string(line.size())}},
              "refusing a write from a write turn this conn no longer has");
    return fail(ErrorKind::Transport, "ble write refused: opened on write turn gen {}, this conn is now {}", turn_,
                *refused);
  }
  log::debug(log_targets::wire_ble,
             {{"conn", cut16(conn_id_)},
              {"gen", std::to_string(turn_)},
              {"msg_id", std::to_string(msg_id)},
              {"bytes", std::to_string(line.size())}},
             "write turn taken for a raw line");
  for (const auto& frame : build_frames(msg_id, line, budget))
    if (auto sent = radio_->send_frame(conn_id_, frame); !sent) return sent;
  return {};
}

Status BleRawConn::send_message(const ControlMessage& message) {
  auto text = message.to_json();
  if (!text) return fail(text.error());
  return write_line(*text);
}

boost::asio::awaitable<Result<std::string>> BleRawConn::poll_recv_line() {
  auto next = inbound_->next();
  co_return co_await std::move(next);
}

Result<std::shared_ptr<BleRawConn>> BleRouter::register_conn(const std::string& conn_id, std::uint16_t att_mtu) {
  if (conn_id.size() > kConnIdMaxBytes)
    return fail(ErrorKind::Transport, "ble conn_id too long: {} > {}", conn_id.size(), kConnIdMaxBytes);
  std::shared_ptr<LineQueue> old_queue;
  std::shared_ptr<BleRawConn> raw;
  {
    auto conns = conns_.lock();
    auto it = conns->find(conn_id);
    if (it == conns->end() && conns->size() >= kConnCap)
      return fail(ErrorKind::Transport, "ble connection cap reached: {}", kConnCap);
    Entry fresh;
    if (it != conns->end()) {
      fresh.write_lock = it->second.write_lock;
      fresh.turn = it->second.turn;
      old_queue = it->second.inbound;
    } else {
      fresh.write_lock = std::make_shared<std::mutex>();
      fresh.turn = g_write_turns.fetch_add(1);
      log::debug(log_targets::wire_ble, {{"conn", cut16(conn_id)}, {"gen", std::to_string(fresh.turn)}},
                 "this conn's write turn moved to a fresh link");
    }
    fresh.inbound = std::make_shared<LineQueue>();
    fresh.budget = std::make_shared<std::atomic<std::uint32_t>>(initial_frame_budget(att_mtu));
    fresh.local_mtu = att_mtu;
    raw = std::make_shared<BleRawConn>(conn_id, radio_, weak_from_this(), fresh.budget, fresh.write_lock, fresh.turn,
                                       fresh.inbound);
    (*conns)[conn_id] = std::move(fresh);
  }
  if (old_queue) old_queue->close();
  return raw;
}

bool BleRouter::remove(const std::string& conn_id) {
  std::shared_ptr<LineQueue> queue;
  {
    auto conns = conns_.lock();
    auto it = conns->find(conn_id);
    if (it == conns->end()) return false;
    queue = it->second.inbound;
    conns->erase(it);
  }
  queue->close();
  return true;
}

bool BleRouter::has(const std::string& conn_id) { return conns_.lock()->contains(conn_id); }

std::optional<std::string> BleRouter::refused_turn(const std::string& conn_id, std::uint64_t turn) {
  auto conns = conns_.lock();
  auto it = conns->find(conn_id);
  if (it == conns->end()) return std::string("closed");
  if (it->second.turn != turn) return fmt::format("gen {}", it->second.turn);
  return std::nullopt;
}

Result<FrameOutcome> BleRouter::on_frame(const std::string& conn_id, std::span<const std::uint8_t> frame) {
  auto conns = conns_.lock();
  auto it = conns->find(conn_id);
  if (it == conns->end()) return fail(ErrorKind::Transport, "ingest for unknown conn {}", conn_id);
  Entry& e = it->second;
  auto fed = e.reassembly.feed(frame);
  if (!fed) return fail(fed.error());
  if (!*fed) return FrameOutcome{FrameOutcome::Kind::Pending};
  std::string line = std::move(**fed);
  if (auto rx = read_mtu_adv(line)) {
    if (e.local_mtu != 0) e.budget->store(advertised_frame_budget(*rx, e.local_mtu));
    log::debug(
        log_targets::wire_ble,
        {{"conn", cut16(conn_id)}, {"peer_mtu", std::to_string(*rx)}, {"budget", std::to_string(e.budget->load())}},
        "the peer's MTU advert was read; this conn's frame budget follows it");
    return FrameOutcome{FrameOutcome::Kind::Consumed};
  }
  if (auto salt = read_salt_adv(line)) {
    if (!e.salt || (!e.salt->mac && salt->mac)) e.salt = std::move(*salt);
    return FrameOutcome{FrameOutcome::Kind::Consumed};
  }
  switch (e.inbound->push(std::move(line))) {
    case LineQueue::Push::Full: return FrameOutcome{FrameOutcome::Kind::QueueFull};
    case LineQueue::Push::Taken:
    case LineQueue::Push::Closed: break;
  }
  return FrameOutcome{FrameOutcome::Kind::Delivered};
}

std::optional<PeekedSaltAdvert> BleRouter::peeked_seal_salt(const std::string& conn_id) {
  auto conns = conns_.lock();
  auto it = conns->find(conn_id);
  if (it == conns->end()) return std::nullopt;
  return it->second.salt;
}

std::optional<bool> BleRouter::frame_seen(const std::string& conn_id) {
  auto conns = conns_.lock();
  auto it = conns->find(conn_id);
  if (it == conns->end()) return std::nullopt;
  return it->second.reassembly.frame_seen();
}

std::vector<BleRouter::ConnView> BleRouter::conns() {
  std::vector<ConnView> out;
  auto conns = conns_.lock();
  for (const auto& [id, e] : *conns) out.push_back({id, e.local_mtu, e.budget->load(), e.turn});
  return out;
}

}  // namespace pn::wires::ble
