#include "services/sessions/sender/data_supervisor.hpp"

#include <utility>

namespace pn::sessions {

void DataSupervisor::set_upgrade_hint(std::size_t rung) { state_.lock()->upgrade_hint = rung; }

std::optional<std::size_t> DataSupervisor::take_upgrade_hint() { return std::exchange(state_.lock()->upgrade_hint, std::nullopt); }

}  // namespace pn::sessions
