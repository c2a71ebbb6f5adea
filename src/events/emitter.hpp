#pragma once
// The one emitting operation of native code: bring "main" forward for an
// attention event, check the name, write the payload as compact JSON and
// broadcast it. Nothing is returned; a failure is written to standard error
// as "[pellun] failed to emit event '{}': {}" and goes nowhere else.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "events/app_handle.hpp"

namespace pn::desktop {
using Json = nlohmann::ordered_json;
}

namespace pn::desktop::events {

using Json = nlohmann::ordered_json;

// Tested in this order; a name matches by its exact bytes.
inline constexpr std::array<std::string_view, 10> ATTENTION_EVENTS{
    "onIncomingOffer",        "onEnrollmentInvite",       "onClipboardFileBlocked", "onTransferFallbackAvailable",
    "onPairingSasReady",      "onIncomingNearbySession",  "onQuickShareSasReady",   "onQuickShareIncoming",
    "onPeerWifiConsentRequest", "onGuidedStep"};

bool is_attention_event(std::string_view name);

// Legal: every character a Unicode letter or digit or one of "-/:_" (the
// empty name included). Otherwise the illegal-event-name error text.
std::expected<std::string_view, std::string> checked_event_name(std::string_view name);

// Compact JSON: members in their order, strings with only the escapes JSON
// needs, non-ASCII as UTF-8. Invalid UTF-8 is an error, not replaced.
std::expected<std::string, std::string> payload_text(const Json& payload);

void show_main_window(AppHandle& app);

void emit_event(AppHandle& app, std::string_view name, const Json& payload);
// An event without data carries null.
void emit_event(AppHandle& app, std::string_view name);
// For senders that write their payload text themselves.
void emit_event_text(AppHandle& app, std::string_view name, std::expected<std::string, std::string> payload);

}  // namespace pn::desktop::events
