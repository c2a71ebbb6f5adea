/*
 * Turns enrollment messages into lines of the raw conn and back, one at a time.
 */
#include "session/enroll/ble_wire.hpp"

namespace pn::enroll {

boost::asio::awaitable<Status> EnrollBleWire::send(EnrollWireMessage message) {
  co_return raw_->write_line(encode_message(message));
}

boost::asio::awaitable<Result<EnrollWireMessage>> EnrollBleWire::recv() {
  std::string line;
  if (first_) {
    line = std::exchange(*first_, {});
    // Emptied after its one use, so the next call reads from the conn.
    first_.reset();
  } else {
    auto next = raw_->poll_recv_line();
    auto got = co_await std::move(next);
    if (!got) co_return std::unexpected(got.error());
    line = std::move(*got);
  }
  // Checked before decoding, for a handed-back line as well.
  if (line.size() > kMaxEnrollLine) co_return fail(PnError::protocol("enroll line too long"));
  co_return decode_message(line);
}

}  // namespace pn::enroll
