#pragma once
// Template verbs of CoreSession (included by core_session.hpp).

#include "domain/record/record.hpp"
#include "obs/log/log.hpp"

namespace pn {

template <class F>
Status CoreSession::change_transfer_history(F&& change, bool& changed) {
  return transfer_history->change_and_write(*storage_, storage_->join(kTransferHistoryFile), std::forward<F>(change),
                                            changed);
}

}  // namespace pn
