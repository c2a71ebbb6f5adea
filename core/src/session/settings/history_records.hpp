#pragma once
// The transfer history as a service that adds a record to it sees it.

#include <optional>
#include <string>

#include "domain/pn_error.hpp"
#include "transfer/history_store.hpp"

namespace pn::settings {

class HistoryRecords {
 public:
  virtual ~HistoryRecords() = default;
  // The record in place of any of its id, the history written. The page
  // hears of a change, also of one whose write failed (it stays in memory).
  virtual Status upsert_history_record(TransferHistoryRecord record) = 0;
  // The record of that id, if the history holds one.
  virtual std::optional<TransferHistoryRecord> find_history_record(const std::string& id) = 0;
};

}  // namespace pn::settings
