#pragma once
// The registration what follows an account change runs: while a move owes
// it (the old account may have to let this device go first), the move does
// it and this answers the link as it is; otherwise the account services'.

#include <functional>
#include <memory>

#include "services/account_link/server_base.hpp"
#include "session/account/account.hpp"

namespace pn {
class IdentityManager;
}

namespace pn::account_move {

class MoveRecords;

std::shared_ptr<account::Registration> registration_through(std::shared_ptr<MoveRecords> moves,
                                                            std::shared_ptr<account::Registration> direct,
                                                            std::shared_ptr<IdentityManager> identity,
                                                            std::function<LinkStatus()> status);

}  // namespace pn::account_move
