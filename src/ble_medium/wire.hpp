#pragma once
// The messages between pn-ble-sim and its clients: a 4-byte big-endian
// length, then a type byte and the type's fields in a fixed order. Every
// length is bounded; a message that breaks a bound or its type's layout is
// refused and the connection ends.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ble_radio/ble_stack.hpp"

namespace pn::desktop::ble_medium {

constexpr std::size_t kMaxMessageBytes = 16 * 1024;
constexpr std::size_t kMaxValueBytes = 4096;
constexpr std::size_t kMaxTextBytes = 1024;
constexpr std::size_t kMaxSections = 16;
constexpr std::size_t kMaxTexts = 64;

enum class MsgType : std::uint8_t {
  // client to broker
  Attach = 1,
  Ctl,
  ProbeAdapter,
  ProbePeripheral,
  RadioState,
  StartWatcher,
  StopWatcher,
  CreateServer,
  ReleaseServer,
  StartAdvertising,
  StopAdvertising,
  Notify,
  Connect,
  Write,
  Disconnect,
  WriteDone,  // a peripheral completed the write event of this id
  // broker to client: answers (by id) and events
  Welcome = 64,
  CtlReply,
  ProbeReply,
  BoolReply,
  ResultReply,
  AdvertReply,
  ConnectReply,
  StatusReply,
  EvRadioState,
  EvAdvertisement,
  EvWatcherStopped,
  EvAdvertStatus,
  EvNotification,
  EvConnectionLost,
  EvSubscribers,
  EvWriteRequested,
};

// Every field any message may carry; each type uses its own few.
struct Message {
  MsgType type = MsgType::Attach;
  std::uint32_t id = 0;
  std::uint64_t addr = 0;
  bool flag = false;
  std::uint8_t status = 0;
  std::uint32_t num = 0;
  std::int16_t rssi = 0;
  std::string text;
  std::vector<std::uint8_t> value;
  std::vector<ble_radio::AdSection> sections;
  std::vector<std::string> texts;
  friend bool operator==(const Message&, const Message&) = default;
};

// The message as sent, length prefix included.
std::vector<std::uint8_t> encode(const Message& m);
// One message body (type byte onwards).
std::expected<Message, std::string> decode(std::span<const std::uint8_t> body);

// Collects bytes from a stream and cuts them into message bodies.
class MessageReader {
 public:
  // Takes bytes; an error when a length prefix is out of bounds (the
  // stream is then unusable).
  std::expected<void, std::string> feed(std::span<const std::uint8_t> bytes);
  // The next whole message, decoded; nothing while none is whole.
  std::expected<std::optional<Message>, std::string> next();

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
};

}  // namespace pn::desktop::ble_medium
