#include "runtime/core_session/recovery_escrow.hpp"

#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/server_heal.hpp"

namespace pn::recovery {

Result<EscrowWriter> session_escrow_writer(CoreSession& session) {
  if (auto client = server_api::pool::checked_client(session); !client) return fail(client.error());
  auto id = session.identity();
  if (!id) return fail(PnError::no_account());
  return EscrowWriter{session.runtime(), session.keystore(), session.clock(), session.escrow_server(), std::move(*id)};
}

Status rewrap_session_escrow(CoreSession& session, const crypto::SecretKey32& seed) {
  const auto record = session.keystore().recovery_record();
  if (!record) return {};
  auto writer = session_escrow_writer(session);
  if (!writer) return fail(writer.error());
  return update_escrow(*writer, *record, seed.span());
}

}  // namespace pn::recovery
