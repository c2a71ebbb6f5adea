#pragma once
// The page's calls as the web view hands them over (the JSON text of the
// message posted to the "pellun" handler), the reply objects the page's
// promises resolve with, the script that brings events in, and the rules
// that keep the bridge to our own page: the invoke key, the origin, the
// content security policy and which navigations stay in the view.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "domain/record/json_value.hpp"

namespace pn::desktop::bridge {

struct InvokeCall {
  std::string cmd;
  record::Value args;  // an object (empty when the page sent none)
};
struct EmitCall {
  std::string event;
  std::string payload_json;  // "null" when the page sent none
};
struct MessageDialogCall {
  std::string title;
  std::string message;
  std::string kind;  // "warning", "error", "info"
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
};
struct OpenDialogCall {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  // The folder the dialog opens at; none: the toolkit's own choice.
  std::optional<std::string> default_path;
};
using Call = std::variant<InvokeCall, EmitCall, MessageDialogCall, OpenDialogCall>;

// A message with another key: reported and never answered.
struct Dropped {
  std::string received_key;
};
// A message the bridge cannot take: answered with this shell text.
struct Refused {
  std::string message;
};
using Message = std::variant<Call, Dropped, Refused>;

Message read_message(std::string_view json, std::string_view expected_key);

// The shell operation a bridge op stands for in the permission table.
std::string_view operation_of(const Call& call);

// A command name naming one of the shell's own operations ("window:hide")
// rather than a program command.
bool is_shell_operation(std::string_view cmd);

// {"ok":true,"value":...} and {"ok":false,"error":...}.
std::string reply_ok(const nlohmann::ordered_json& value);
std::string reply_error(const nlohmann::ordered_json& error);
// For log lines: "ok", "error {code}" or "error" (a shell text, or a reply
// that does not read) — never the value.
std::string reply_outcome(std::string_view reply_json);

// Injected at document start into our scheme's main frame only.
std::string bridge_script(std::string_view label, std::string_view key);

// Evaluated in a page to deliver one event.
std::string event_script(std::string_view name, std::string_view payload_json);

// The policy sent with every file of the page.
extern const std::string_view kContentSecurityPolicy;

// A URL of our own origin ("pellun://app/...").
bool is_app_url(std::string_view uri);
// A link the system opener may take (http, https, mailto).
bool is_external_link(std::string_view uri);

// A fresh random invoke key (32 lowercase hex digits).
std::string new_invoke_key();

}  // namespace pn::desktop::bridge
