/*
 * Turns the JSON text of a page message into a typed `Message`, and builds the reply and script
 * texts that go back. `read_message` checks the shape and the key first, and only then lets
 * `read_call` read the fields of the named op. A bad key ends as `Dropped`, while a malformed call
 * under the right key ends as `Refused` with a text for the page. No state is kept here: the
 * expected key comes in with each call.
 */
#include "shell/bridge/bridge_message.hpp"

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/panic.hpp"

namespace pn::desktop::bridge {
namespace {

const record::Value* member(const record::Value& obj, std::string_view key) { return obj.find(key); }

// A text member; nothing when absent or null, an error text when mistyped.
std::expected<std::optional<std::string>, std::string> text_member(const record::Value& obj, std::string_view key) {
  const record::Value* v = member(obj, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->kind != record::Kind::String) return std::unexpected(fmt::format("bridge: `{}` must be a string", key));
  return v->text;
}

std::expected<std::string, std::string> required_text(const record::Value& obj, std::string_view key) {
  auto t = text_member(obj, key);
  if (!t) return std::unexpected(t.error());
  // An empty string counts as present; just an absent or null member is missing.
  if (!*t) return std::unexpected(fmt::format("bridge: missing `{}`", key));
  return **t;
}

std::expected<bool, std::string> flag_member(const record::Value& obj, std::string_view key) {
  const record::Value* v = member(obj, key);
  if (v == nullptr || v->is_null()) return false;
  if (v->kind != record::Kind::Bool) return std::unexpected(fmt::format("bridge: `{}` must be a boolean", key));
  return v->boolean;
}

bool key_matches(std::string_view got, std::string_view expected) {
  // `ct_equal` thus gets two spans of one length; a key of another size fails here.
  if (got.size() != expected.size()) return false;
  return crypto::ct_equal({reinterpret_cast<const std::uint8_t*>(got.data()), got.size()},
                          {reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size()});
}

// JSON text is valid script, and U+2028/U+2029 are escaped so no engine
// reads them as line ends.
std::string script_literal(const nlohmann::ordered_json& v) {
  // Invalid UTF-8 is replaced rather than thrown on, and other non-ASCII text stays raw, which is
  // why the two separators have to be found as bytes below.
  std::string s = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "\xe2\x80\xa8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (s.compare(i, 3, "\xe2\x80\xa9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Message read_call(const record::Value& msg, const std::string& op) {
  if (op == "invoke") {
    auto cmd = required_text(msg, "cmd");
    if (!cmd) return Refused{cmd.error()};
    InvokeCall call{*cmd, {}};
    // Absent or null `args` leave this empty object in place, so a command sees an object in
    // either case.
    call.args.kind = record::Kind::Object;
    if (const record::Value* a = member(msg, "args"); a != nullptr && !a->is_null()) {
      if (a->kind != record::Kind::Object) return Refused{"bridge: `args` must be an object"};
      call.args = *a;
    }
    return Call{std::move(call)};
  }
  if (op == "emit") {
    auto event = required_text(msg, "event");
    if (!event) return Refused{event.error()};
    const record::Value* p = member(msg, "payload");
    std::string payload = p == nullptr ? "null" : record::to_json(*p).dump();
    return Call{EmitCall{*event, std::move(payload)}};
  }
  if (op == "message_dialog") {
    MessageDialogCall call;
    auto title = text_member(msg, "title");
    auto message = required_text(msg, "message");
    auto kind = text_member(msg, "kind");
    auto ok = text_member(msg, "okLabel");
    auto cancel = text_member(msg, "cancelLabel");
    // The members are read first, so the order here decides which error is answered: a mistyped
    // `title` is reported ahead of a missing `message`.
    for (const auto* e : {&title, &kind, &ok, &cancel}) {
      if (!*e) return Refused{e->error()};
    }
    if (!message) return Refused{message.error()};
    call.title = title->value_or("");
    call.message = *message;
    call.kind = kind->value_or("info");
    call.ok_label = *ok;
    call.cancel_label = *cancel;
    return Call{std::move(call)};
  }
  if (op == "open_dialog") {
    auto directory = flag_member(msg, "directory");
    auto multiple = flag_member(msg, "multiple");
    auto title = text_member(msg, "title");
    auto start = text_member(msg, "defaultPath");
    if (!directory) return Refused{directory.error()};
    if (!multiple) return Refused{multiple.error()};
    if (!title) return Refused{title.error()};
    if (!start) return Refused{start.error()};
    return Call{OpenDialogCall{*directory, *multiple, *title, *start}};
  }
  return Refused{fmt::format("bridge: unknown op `{}`", op)};
}

}  // namespace

Message read_message(std::string_view json, std::string_view expected_key) {
  auto parsed = record::parse(json);
  if (!parsed || parsed->kind != record::Kind::Object) return Dropped{""};
  const record::Value& msg = *parsed;
  // The key is checked before anything else is read: a message without ours
  // gets no answer at all.
  const record::Value* key = member(msg, "key");
  // A repeated `key` member is turned down too, so the outcome does not depend on which duplicate
  // `find` returns.
  if (key == nullptr || key->kind != record::Kind::String || msg.count("key") != 1 ||
      !key_matches(key->text, expected_key)) {
    return Dropped{key != nullptr && key->kind == record::Kind::String ? key->text : ""};
  }
  auto op = required_text(msg, "op");
  if (!op) return Refused{op.error()};
  return read_call(msg, *op);
}

std::string_view operation_of(const Call& call) {
  struct V {
    // This view points into the call itself, so the call must outlive it; the other names are
    // literals.
    std::string_view operator()(const InvokeCall& c) const { return c.cmd; }
    std::string_view operator()(const EmitCall&) const { return "event:emit"; }
    std::string_view operator()(const MessageDialogCall&) const { return "dialog:message"; }
    std::string_view operator()(const OpenDialogCall&) const { return "dialog:open"; }
  };
  return std::visit(V{}, call);
}

bool is_shell_operation(std::string_view cmd) { return cmd.find(':') != std::string_view::npos; }

std::string reply_ok(const nlohmann::ordered_json& value) {
  nlohmann::ordered_json r;
  // `ok` goes in first and ordered JSON keeps it there, which lets `reply_outcome` recognise a
  // success by its opening characters.
  r["ok"] = true;
  r["value"] = value;
  return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string reply_error(const nlohmann::ordered_json& error) {
  nlohmann::ordered_json r;
  r["ok"] = false;
  r["error"] = error;
  return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string reply_outcome(std::string_view reply_json) {
  // Answers can be large; only the (small) rejections are read whole.
  if (reply_json.starts_with(R"({"ok":true)")) return "ok";
  // Parsing without exceptions gives a discarded value on bad text, which is no object and reads
  // as "error". The reply {"ok":false,"error":{"code":"busy"}} gives "error busy", while a plain
  // text in `error` gives just "error".
  const auto r = nlohmann::json::parse(reply_json, nullptr, false);
  if (!r.is_object()) return "error";
  const auto ok = r.find("ok");
  if (ok != r.end() && ok->is_boolean() && ok->get<bool>()) return "ok";
  const auto e = r.find("error");
  if (e != r.end() && e->is_object()) {
    const auto code = e->find("code");
    if (code != e->end() && code->is_string()) return "error " + code->get<std::string>();
  }
  return "error";
}

// The label and key are inserted as one JSON object literal, so quotes in them stay escaped.
// Frozen and neither writable nor configurable, the property cannot be replaced or changed by
// later page script.
std::string bridge_script(std::string_view label, std::string_view key) {
  nlohmann::ordered_json shell;
  shell["label"] = std::string(label);
  shell["key"] = std::string(key);
  // A belt to the allow-list's braces: only our scheme's top document gets it.
  return fmt::format(
      "if (window.top === window && location.protocol === 'pellun:' && location.host === 'app') {{"
      " Object.defineProperty(window, '__PELLUN_SHELL__', {{ value: Object.freeze({}), writable: false,"
      " configurable: false }}); }}",
      script_literal(shell));
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  // The payload is our own JSON text; re-parsing it checks it is one value.
  nlohmann::ordered_json payload = nlohmann::ordered_json::parse(payload_json, nullptr, false);
  // Text that does not parse is delivered as null, so the event still arrives.
  if (payload.is_discarded()) payload = nullptr;
  // Until the page defines `__pellunEvent` the script does nothing. Name "sync" with payload
  // {"n":1} ends in the call window.__pellunEvent("sync", {"n":1}).
  return fmt::format("window.__pellunEvent && window.__pellunEvent({}, {});",
                     script_literal(nlohmann::ordered_json(std::string(name))), script_literal(payload));
}

// Resource kinds not named here fall back to 'none'. Inline styles are allowed but inline scripts
// are not, so page code has to come from files of its own origin.
const std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-src 'none'; object-src 'none'";

bool is_app_url(std::string_view uri) { return uri.starts_with("pellun://app/") || uri == "pellun://app"; }

bool is_external_link(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

std::string new_invoke_key() {
  auto bytes = crypto::random_array<16>();
  // Without random bytes there is no key to tell our page's calls by, so the program stops rather
  // than run with a guessable one.
  if (!bytes) pn::panic(fmt::format("csprng: {}", bytes.error()));
  return encoding::to_hex(*bytes);
}

}  // namespace pn::desktop::bridge
