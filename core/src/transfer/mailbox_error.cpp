/*
 * Builds a tagged error and renders it in two ways. A factory sets the kind and at most the one
 * payload field that kind uses, leaving the others at their defaults; both conversions switch on
 * the kind and read just that field. A new kind therefore needs a case in both switches.
 */
#include "transfer/mailbox_error.hpp"

#include <fmt/format.h>

namespace pn::mailbox {

MailboxError MailboxError::of_server(ServerApiError e) {
  MailboxError m;
  m.kind = Kind::Server;
  m.server = std::move(e);
  return m;
}
MailboxError MailboxError::of_envelope(PnError e) {
  MailboxError m;
  m.kind = Kind::Envelope;
  m.envelope = std::move(e);
  return m;
}
MailboxError MailboxError::no_recipient_key(std::string device_id) {
  MailboxError m;
  m.kind = Kind::NoRecipientKey;
  m.text = std::move(device_id);
  return m;
}
MailboxError MailboxError::no_unwrap_key() {
  MailboxError m;
  m.kind = Kind::NoUnwrapKey;
  return m;
}
MailboxError MailboxError::too_many_blocks(std::int64_t count) {
  MailboxError m;
  m.kind = Kind::TooManyBlocks;
  m.count = count;
  return m;
}
MailboxError MailboxError::message(std::string text) {
  MailboxError m;
  m.kind = Kind::Message;
  m.text = std::move(text);
  return m;
}

std::string MailboxError::display() const {
  switch (kind) {
    case Kind::Server: return "mailbox server error: " + server.display();
    case Kind::Envelope: return "mailbox envelope/io error: " + envelope.display();
    case Kind::NoRecipientKey: return "no published recipient key for device " + text;
    case Kind::NoUnwrapKey: return "no mailbox unwrap key offered for the item header";
    case Kind::TooManyBlocks: return fmt::format("mailbox item block_count {} exceeds the client cap", count);
    case Kind::Message: return text;
  }
  // Reached only if `kind` holds a value outside its enumerators; without a default label, a
  // compiler can warn about a kind left out above.
  return text;
}

// An envelope error passes through unchanged, so its own ErrorKind survives and display()'s prefix
// is not added. The block cap text also differs slightly from the one display() gives.
PnError MailboxError::to_pn_error() const {
  switch (kind) {
    case Kind::Server: return pn::to_pn_error(server);
    case Kind::Envelope: return envelope;
    case Kind::NoRecipientKey: return PnError::invalid_argument("no published recipient key for device " + text);
    case Kind::NoUnwrapKey:
      return PnError::verification_failed("no mailbox unwrap key offered for the item header");
    case Kind::TooManyBlocks:
      return PnError::invalid_argument(fmt::format("mailbox item block_count {} exceeds client cap", count));
    case Kind::Message: return PnError::invalid_argument(text);
  }
  return PnError::internal(text);
}

}  // namespace pn::mailbox
