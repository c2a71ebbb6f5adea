#pragma once
// The error of the mailbox: a server call that failed, an envelope or file
// failure, a recipient without a published key, an item no offered key
// opens, an item past the client's block cap, or a text of its own.

#include <cstdint>
#include <string>
#include <variant>

#include "domain/pn_error.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn::mailbox {

struct MailboxError {
  enum class Kind : std::uint8_t { Server, Envelope, NoRecipientKey, NoUnwrapKey, TooManyBlocks, Message };
  Kind kind = Kind::Message;
  ServerApiError server;                       // Server
  PnError envelope{ErrorKind::Internal, ""};  // Envelope
  std::string text;                            // NoRecipientKey: the device id; Message: the text
  std::int64_t count = 0;                      // TooManyBlocks

  static MailboxError of_server(ServerApiError e);
  static MailboxError of_envelope(PnError e);
  static MailboxError no_recipient_key(std::string device_id);
  static MailboxError no_unwrap_key();
  static MailboxError too_many_blocks(std::int64_t count);
  static MailboxError message(std::string text);

  // "mailbox server error: {}", "mailbox envelope/io error: {}", ...
  std::string display() const;
  PnError to_pn_error() const;
};

template <class T>
using MailboxResult = std::expected<T, MailboxError>;

}  // namespace pn::mailbox
