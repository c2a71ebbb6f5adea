// The application's one lifecycle row and its numbered edges.
#include "session/app_lifecycle.hpp"

namespace pn {

namespace app_lifecycle {

namespace {
using Table = sm::AppLifecycleTable;
using State = sm::AppLifecycleSpec::State;
// Built once on first use and kept for the life of the process, so the returned reference stays
// valid.
const Table::Key& row_key() {
  static const Table::Key key{std::string(sm::kAppLifecycleRow), {}, {}};
  return key;
}
}  // namespace

bool record_edge(bool background, std::uint64_t seq) {
  auto& table = sm::app_lifecycle_table();
  const State state = background ? State::Background : State::Foreground;
  std::optional<Table::Transition> t;
  bool stale = false;
  {
    auto rows = table.lock();
    const auto* row = rows.find(row_key());
    // An equal number counts as stale too. From foreground at 5, background 7 is taken and stores
    // 7; background 9 repeats the state and leaves 7; foreground 7 is then refused, while
    // foreground 8 passes.
    if (row != nullptr && seq <= row->extras.last_seq) {
      stale = true;
    } else {
      // A repeated edge leaves the row's seq where it was.
      const std::uint64_t kept = row != nullptr && row->state == state ? row->extras.last_seq : seq;
      t = rows.apply(row_key(), state, sm::AppLifecycleExtras{kept}, sm::kLifecycleEdge);
    }
  }
  // Both log calls come after the block above has released the table's lock.
  if (stale) {
    Table::log_unknown_row(row_key(), sm::kOutOfOrderLifecycleEdge);
    return false;
  }
  if (!t) return false;
  Table::log_transition(*t);
  return true;
}

// Later edges numbered `seq` or lower are then refused by record_edge; the state and its start
// time are untouched.
void raise_seq(std::uint64_t seq) {
  auto rows = sm::app_lifecycle_table().lock();
  if (auto* row = rows.find_mut(row_key()); row != nullptr && row->extras.last_seq < seq) row->extras.last_seq = seq;
}

std::optional<LifecycleEdge> current_edge() {
  auto row = sm::app_lifecycle_table().get(row_key());
  if (!row) return std::nullopt;
  return LifecycleEdge{row->since_ms, row->extras.last_seq, row->state};
}

}  // namespace app_lifecycle

}  // namespace pn
