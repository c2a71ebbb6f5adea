/*
 * Turns a Message into length-prefixed bytes and back. A frame is a four-byte big-endian length,
 * one type byte and then the fields that layout() lists for that type; encode() and decode() both
 * walk that list, so it is the one place that sets the order. The two differ on oversized content:
 * encode() cuts it to the limits, decode() refuses it. MessageReader rebuilds frames from a
 * stream: feed() adds bytes as they arrive, and next() is then called until it has no whole
 * message left.
 */
#include "ble_medium/wire.hpp"

#include <fmt/format.h>

namespace pn::desktop::ble_medium {

namespace {

// These values do not go on the wire. A new kind needs a case in both encode() and decode().
enum class F : std::uint8_t { Id, Addr, Flag, Status, Num, Rssi, Text, Value, Sections, Texts };

// The fields of each type, in wire order.
std::optional<std::vector<F>> layout(MsgType t) {
  using enum MsgType;
  // An empty list means a known type with no fields, while nullopt means an unknown type; decode()
  // relies on the difference. Changing an order here changes the wire format for both ends.
  // Connect, for example, has a body of 1 + 4 + 8 = 13 bytes.
  switch (t) {
    case Attach: return std::vector<F>{};
    case Ctl: return std::vector<F>{F::Texts};
    case ProbeAdapter:
    case ProbePeripheral:
    case RadioState:
    case StartWatcher:
    case StopWatcher:
    case CreateServer:
    case StopAdvertising: return std::vector<F>{F::Id};
    case ReleaseServer: return std::vector<F>{};
    case StartAdvertising: return std::vector<F>{F::Id, F::Sections};
    case Notify: return std::vector<F>{F::Id, F::Text, F::Value};
    case Connect: return std::vector<F>{F::Id, F::Addr};
    case Write: return std::vector<F>{F::Id, F::Addr, F::Value};
    case Disconnect: return std::vector<F>{F::Addr};
    case WriteDone: return std::vector<F>{F::Id};
    case Welcome: return std::vector<F>{F::Addr};
    case CtlReply: return std::vector<F>{F::Flag, F::Text};
    case ProbeReply: return std::vector<F>{F::Id, F::Flag, F::Text};
    case BoolReply: return std::vector<F>{F::Id, F::Flag};
    case ResultReply: return std::vector<F>{F::Id, F::Flag, F::Text};  // flag: failed
    case AdvertReply: return std::vector<F>{F::Id, F::Flag, F::Text, F::Status};
    case ConnectReply: return std::vector<F>{F::Id, F::Status, F::Num};  // status: outcome << 4 | gatt
    case StatusReply: return std::vector<F>{F::Id, F::Status};
    case EvRadioState: return std::vector<F>{F::Flag};
    case EvAdvertisement: return std::vector<F>{F::Addr, F::Rssi, F::Sections};
    case EvWatcherStopped: return std::vector<F>{F::Flag};
    case EvAdvertStatus: return std::vector<F>{F::Status};
    case EvNotification: return std::vector<F>{F::Addr, F::Value};
    case EvConnectionLost: return std::vector<F>{F::Addr};
    case EvSubscribers: return std::vector<F>{F::Texts};
    case EvWriteRequested: return std::vector<F>{F::Id, F::Text, F::Num, F::Value};  // id: for WriteDone
  }
  return std::nullopt;
}

// Writes the low `bytes` bytes of `v`, highest first: 0x0102 with 2 bytes gives 01 02. Higher bits
// are dropped.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length takes two bytes, so a blob must not exceed 65535; callers cut it to a limit first.
void put_blob(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  put_be(out, b.size(), 2);
  out.insert(out.end(), b.begin(), b.end());
}

void put_text(std::vector<std::uint8_t>& out, const std::string& s) {
  put_blob(out, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Reads forward through one message body and checks the remaining length before each read. After a
// failed read the position may lie past a blob's length field, so the caller has to give up on the
// message.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  std::optional<std::uint64_t> be(int bytes) {
    // `pos_` does not pass the end, so this subtraction cannot wrap round.
    if (b_.size() - pos_ < static_cast<std::size_t>(bytes)) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  // The span points into the body rather than copying it, so it must be used before that buffer
  // changes.
  std::optional<std::span<const std::uint8_t>> blob(std::size_t max) {
    auto n = be(2);
    if (!n || *n > max || b_.size() - pos_ < *n) return std::nullopt;
    auto out = b_.subspan(pos_, *n);
    pos_ += *n;
    return out;
  }
  bool done() const { return pos_ == b_.size(); }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::uint8_t> encode(const Message& m) {
  // Four bytes are reserved for the length, which is known only once the fields are written.
  std::vector<std::uint8_t> out(4, 0);
  out.push_back(static_cast<std::uint8_t>(m.type));
  for (F f : layout(m.type).value_or(std::vector<F>{})) {
    switch (f) {
      case F::Id: put_be(out, m.id, 4); break;
      case F::Addr: put_be(out, m.addr, 8); break;
      case F::Flag: out.push_back(m.flag ? 1 : 0); break;
      case F::Status: out.push_back(m.status); break;
      case F::Num: put_be(out, m.num, 4); break;
      // Sent as two's complement: -60 becomes FF C4.
      case F::Rssi: put_be(out, static_cast<std::uint16_t>(m.rssi), 2); break;
      case F::Text: put_text(out, m.text.substr(0, kMaxTextBytes)); break;
      case F::Value: put_blob(out, std::span(m.value).first(std::min(m.value.size(), kMaxValueBytes))); break;
      case F::Sections:
        // The count and the loop below share one cap; if they differed, the receiver would read
        // the following bytes out of step.
        out.push_back(static_cast<std::uint8_t>(std::min(m.sections.size(), kMaxSections)));
        for (std::size_t i = 0; i < m.sections.size() && i < kMaxSections; ++i) {
          out.push_back(m.sections[i].type);
          put_blob(out, std::span(m.sections[i].data).first(std::min<std::size_t>(m.sections[i].data.size(), 255)));
        }
        break;
      case F::Texts:
        out.push_back(static_cast<std::uint8_t>(std::min(m.texts.size(), kMaxTexts)));
        for (std::size_t i = 0; i < m.texts.size() && i < kMaxTexts; ++i)
          put_text(out, m.texts[i].substr(0, kMaxTextBytes));
        break;
    }
  }
  // The length leaves out its own four bytes but counts the type byte, so Attach is sent as a
  // length of 1 followed by its type.
  const std::size_t n = out.size() - 4;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  return out;
}

// Takes the body without the length prefix. The message is refused at the first bad field, so no
// partly filled Message is returned.
std::expected<Message, std::string> decode(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::unexpected("empty message");
  Message m;
  // The byte may match no enumerator; layout() settles that before the type is relied on.
  m.type = static_cast<MsgType>(body[0]);
  const auto fields = layout(m.type);
  if (!fields) return std::unexpected(fmt::format("unknown message type {}", body[0]));
  Cursor c(body.subspan(1));
  const auto bad = [&](const char* what) {
    return std::unexpected(fmt::format("message type {}: bad {}", body[0], what));
  };
  for (F f : *fields) {
    switch (f) {
      case F::Id: {
        auto v = c.be(4);
        if (!v) return bad("id");
        m.id = static_cast<std::uint32_t>(*v);
        break;
      }
      case F::Addr: {
        auto v = c.be(8);
        // An address has 48 bits but travels in eight bytes, so the top two must be zero.
        if (!v || *v >> 48) return bad("address");
        m.addr = *v;
        break;
      }
      case F::Flag: {
        auto v = c.be(1);
        // Only 0 and 1 are accepted.
        if (!v || *v > 1) return bad("flag");
        m.flag = *v == 1;
        break;
      }
      case F::Status: {
        auto v = c.be(1);
        if (!v) return bad("status");
        m.status = static_cast<std::uint8_t>(*v);
        break;
      }
      case F::Num: {
        auto v = c.be(4);
        if (!v) return bad("number");
        m.num = static_cast<std::uint32_t>(*v);
        break;
      }
      case F::Rssi: {
        auto v = c.be(2);
        if (!v) return bad("rssi");
        // Going through 16 unsigned bits brings the sign back: 0xFFC4 is 65476, which becomes -60.
        m.rssi = static_cast<std::int16_t>(static_cast<std::uint16_t>(*v));
        break;
      }
      case F::Text: {
        auto v = c.blob(kMaxTextBytes);
        if (!v) return bad("text");
        m.text.assign(v->begin(), v->end());
        break;
      }
      case F::Value: {
        auto v = c.blob(kMaxValueBytes);
        if (!v) return bad("value");
        m.value.assign(v->begin(), v->end());
        break;
      }
      case F::Sections: {
        auto n = c.be(1);
        if (!n || *n > kMaxSections) return bad("section count");
        for (std::uint64_t i = 0; i < *n; ++i) {
          auto t = c.be(1);
          // A missing type byte skips the blob read, so either failure ends in the one check
          // below.
          auto d = t ? c.blob(255) : std::nullopt;
          if (!d) return bad("section");
          m.sections.push_back({static_cast<std::uint8_t>(*t), {d->begin(), d->end()}});
        }
        break;
      }
      case F::Texts: {
        auto n = c.be(1);
        if (!n || *n > kMaxTexts) return bad("text count");
        for (std::uint64_t i = 0; i < *n; ++i) {
          auto d = c.blob(kMaxTextBytes);
          if (!d) return bad("text");
          m.texts.emplace_back(d->begin(), d->end());
        }
        break;
      }
    }
  }
  // Leftover bytes mean the sender used another layout, so a Connect body of 14 bytes is refused.
  if (!c.done()) return bad("length (bytes after the last field)");
  return m;
}

std::expected<void, std::string> MessageReader::feed(std::span<const std::uint8_t> bytes) {
  // Reuses the buffer once all of it has been consumed.
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  // Checks the first waiting length as soon as it is in, so an impossible size is refused before
  // its body is collected. Lengths further on are checked by next().
  if (buf_.size() - start_ >= 4) {
    const std::size_t n = (std::size_t{buf_[start_]} << 24) | (std::size_t{buf_[start_ + 1]} << 16) |
                          (std::size_t{buf_[start_ + 2]} << 8) | buf_[start_ + 3];
    if (n == 0 || n > kMaxMessageBytes) return std::unexpected(fmt::format("message length {} out of bounds", n));
  }
  // Whole messages are taken by next(); what stays is at most one
  // unfinished message and what was fed with it.
  return {};
}

// Has three outcomes: an error, an empty optional when more bytes are needed, or a message. Errors
// are for the caller to treat as the end of the stream, as serve() does.
std::expected<std::optional<Message>, std::string> MessageReader::next() {
  if (buf_.size() - start_ < 4) return std::optional<Message>{};
  const std::size_t n = (std::size_t{buf_[start_]} << 24) | (std::size_t{buf_[start_ + 1]} << 16) |
                        (std::size_t{buf_[start_ + 2]} << 8) | buf_[start_ + 3];
  if (n == 0 || n > kMaxMessageBytes) return std::unexpected(fmt::format("message length {} out of bounds", n));
  // Nothing is consumed yet, so the same length is read again after the next feed().
  if (buf_.size() - start_ - 4 < n) return std::optional<Message>{};
  // This view into `buf_` holds only until the buffer is cleared or erased below; decode() has
  // copied what it keeps by then.
  auto body = std::span(buf_).subspan(start_ + 4, n);
  start_ += 4 + n;
  auto m = decode(body);
  if (!m) return std::unexpected(m.error());
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > kMaxMessageBytes) {
    // Erasing moves the remaining bytes, so it waits until the consumed part is longer than the
    // largest message instead of happening after each one.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return std::optional<Message>{std::move(*m)};
}

}  // namespace pn::desktop::ble_medium
