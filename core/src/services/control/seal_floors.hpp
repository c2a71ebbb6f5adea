#pragma once
// The control seal's floors: what stops a counter value from coming back
// under one frame key. Per frame key and receive direction the highest
// counter ever accepted, which seeds every window built later for that key
// (a rebuilt state, a forgotten peer, a cache slot another key took); and a
// floor above every send counter value sealed, so a clock stepped back does
// not restart a peer's counter below values already used. Floors of keys
// the next run derives again, and the send floor, are kept on disk.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "domain/crypto/primitives.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/envelope.hpp"

namespace pn::control {

inline constexpr std::string_view kRecvFloorLabel = "pellun/control-seal/recv-floor/v1";
// Receive marks kept in memory; the oldest goes first past this.
inline constexpr std::size_t kRecvMarkCap = 4096;
// Send counter values a run may use before it writes a higher floor.
inline constexpr std::uint64_t kSendReserve = std::uint64_t{1} << 32;

// What outlives the process.
struct SealFloors {
  std::uint64_t send_floor = 0;  // above every send counter value sealed
  std::map<std::string, std::uint64_t> recv_floors;  // mark id (hex) -> highest accepted counter
};

// Where the floors are kept; the core session implements it over its data
// directory. `save` blocks.
class SealFloorStore {
 public:
  virtual ~SealFloorStore() = default;
  virtual SealFloors load() = 0;
  virtual Status save(const SealFloors& floors) = 0;
};

// The id of one receive stream: a hash of the frame key and the direction
// byte of its receiver. Neither the key nor anything that opens a frame.
crypto::Digest32 recv_mark_id(std::span<const std::uint8_t, 32> frame_key, std::uint8_t own_direction);

class FloorBook : public std::enable_shared_from_this<FloorBook> {
 public:
  // Without a store nothing outlives the process.
  explicit FloorBook(std::shared_ptr<SealFloorStore> store);

  // The highest counter accepted under this mark, if any.
  std::optional<std::uint64_t> recv_mark(const crypto::Digest32& id);
  // A sink for a state on this mark; a durable one writes the floors (off
  // the calling worker) before the accepted line goes on.
  std::shared_ptr<control_seal::RecvFloorSink> sink(const crypto::Digest32& id, bool durable);
  void raise(const crypto::Digest32& id, std::uint64_t counter, bool durable);

  // A new peer counter: the larger of the clock's start and the send floor,
  // with values reserved below a floor already written.
  control_seal::SendCounter new_send_counter(std::uint64_t clock_start);

 private:
  struct Mark {
    std::uint64_t high = 0;
    bool durable = false;
  };
  struct Book {
    std::map<crypto::Digest32, Mark> marks;
    std::deque<crypto::Digest32> order;
    std::uint64_t send_floor = 0;  // as written
  };
  // Writes durable marks and the send floor; logs a failure (the floors
  // then hold only in memory until the next write).
  void persist();
  std::uint64_t extend_send(std::uint64_t needed);

  std::shared_ptr<SealFloorStore> store_;
  Mutex<Book> book_{"control seal floors lock"};
  Mutex<std::monostate> write_{"control seal floors write lock"};
};

}  // namespace pn::control
