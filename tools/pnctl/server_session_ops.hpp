#pragma once
// The account-server operations pnctl server-session drives beyond the
// roster, offers and groups: mailbox, friends and their keys, shares,
// push, usage, recovery, the directory and its codes, the TURN credential
// and the sync push. Each step signs as the operation's real caller does
// (device key or account key) on the session's manual clock.

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/clock/clock.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pnctl::server_session {

// The answer line of a step this file knows; nothing for another step.
std::optional<nlohmann::ordered_json> account_step(const std::shared_ptr<pn::CoreSession>& session,
                                                   const std::shared_ptr<pn::ManualClock>& clock,
                                                   const nlohmann::json& step);

}  // namespace pnctl::server_session

namespace pnctl::server_session {

// The session's share links: create_share_link {paths, hold_at?} (at the
// hold_at-th progress report a line {"held": ...} is written and one input
// line awaited, so a test can change a file mid-upload), revoke_share_link
// {share_id}, share_store. Nothing for another step.
std::optional<nlohmann::ordered_json> share_link_step(const std::shared_ptr<pn::CoreSession>& session,
                                                      const nlohmann::json& step);

}  // namespace pnctl::server_session
