/*
 * Turns the fixed tables of ports, remote ranges and names into firewall commands, and turns the
 * text a firewall tool prints back into a Probe; it runs nothing itself. Each probe function
 * parses one tool's listing, and state_of reduces the Probe to the word the page shows. The ufw
 * and firewalld builders cross every port row with every remote range, and their probes walk the
 * same pairs, so a change to the tables or to a rule's text changes both what is added and what is
 * looked for. No state is kept between calls.
 */
#include "commands/firewall_rules.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pn::desktop::firewall {

namespace {

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // For a blank string, b is npos and substr(npos) would throw, so it ends here with an empty
  // view.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

template <class F>
void each_line(std::string_view text, F&& f) {
  // Empty text never calls f, and a final newline adds no empty last line; blank lines in the
  // middle are passed on.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    // Needed for a last line without a newline: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string upper(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change, whatever the locale; that is enough for "udp" and "tcp".
  for (auto& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Eight words shared by the add and the delete, so that an undo names exactly the rule that was
// added.
std::vector<std::string> ufw_spec(const PortRow& row, std::string_view range) {
  return {"proto", std::string(row.proto), "from", std::string(range), "to", "any", "port", std::to_string(row.port)};
}

}  // namespace

std::string_view kind_text(Kind kind) {
  switch (kind) {
    case Kind::Ufw: return "ufw";
    case Kind::Firewalld: return "firewalld";
    case Kind::Windows: return "windows";
    case Kind::Macos: return "macos";
    case Kind::None: return "none";
    case Kind::Unsupported: return "unsupported";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // about a Kind left out.
  return "none";
}

std::string rule_name(const PortRow& row) { return fmt::format("pellun-{}-{}-in", row.proto, row.port); }
std::string port_text(const PortRow& row) { return fmt::format("{}/{}", row.port, row.proto); }

std::vector<std::string> port_texts() {
  std::vector<std::string> out;
  for (const auto& r : kPorts) out.push_back(port_text(r));
  return out;
}

// The order decides: a block outranks complete rules, so all_rules = true with blocked = true
// still gives "needs_fix". The unset check must stay before the dereference.
std::string_view state_of(const Probe& p) {
  if (p.kind == Kind::None || p.kind == Kind::Unsupported) return "not_needed";
  if (p.blocked || p.block_all) return "needs_fix";
  if (!p.all_rules) return "unknown";
  return *p.all_rules ? "fixed" : "needs_fix";
}

// ---- netsh

std::string netsh_command_line() {
  // Deletes come first so that a repeated run replaces the rules instead of piling up rules of the
  // same name.
  std::vector<std::string> deletes, adds;
  for (auto name : kProgramRules) deletes.push_back(fmt::format("netsh advfirewall firewall delete rule name={} dir=in", name));
  for (const auto& r : kPorts)
    deletes.push_back(fmt::format("netsh advfirewall firewall delete rule name={} dir=in", rule_name(r)));
  std::string ranges;
  // The ranges are joined by commas without spaces, so that remoteip= stays one word.
  for (auto r : kRemoteRanges) ranges += (ranges.empty() ? "" : ",") + std::string(r);
  for (const auto& r : kPorts)
    adds.push_back(fmt::format("netsh advfirewall firewall add rule name={} dir=in action=allow protocol={} "
                               "localport={} remoteip={} profile=any",
                               rule_name(r), upper(r.proto), r.port, ranges));
  // In cmd, " & " goes on after a failure, which a delete of a rule that does not exist needs; "
  // && " stops the adds at the first one that fails.
  return joined(deletes, " & ") + " & " + joined(adds, " && ");
}

bool netsh_lists(std::string_view output, std::string_view name) {
  bool found = false;
  each_line(output, [&](std::string_view line) {
    const auto colon = line.rfind(':');
    const std::string_view value = colon == std::string_view::npos ? line : line.substr(colon + 1);
    // The whole value must be equal: "Rule Name:   pellun-udp-53317-in" matches that name but not
    // "pellun". The label before the colon is ignored, so its language does not matter.
    if (trim(value) == name) found = true;
  });
  return found;
}

// all_rules is always set here, so this listing never leads to "unknown"; an empty one counts as
// no rules.
Probe netsh_probe(std::string_view output) {
  Probe p;
  p.kind = Kind::Windows;
  bool all = true;
  for (const auto& r : kPorts) all = all && netsh_lists(output, rule_name(r));
  p.all_rules = all;
  for (auto name : kProgramRules) p.blocked = p.blocked || netsh_lists(output, name);
  return p;
}

// ---- ufw

namespace {

// One rule of `ufw status`: "To", "Action", "From" in columns two or more
// spaces apart, and the comment after "# ".
struct UfwRule {
  std::string to, action, from, comment;
};

std::vector<std::string> columns(std::string_view line) {
  std::vector<std::string> out;
  while (true) {
    line = trim(line);
    if (line.empty()) return out;
    const auto gap = line.find("  ");
    out.emplace_back(line.substr(0, gap));
    if (gap == std::string_view::npos) return out;
    line.remove_prefix(gap);
  }
}

std::optional<UfwRule> ufw_rule(std::string_view line) {
  UfwRule r;
  // The comment is cut off first, or its text would count as a fourth column and the rule would be
  // dropped.
  if (const auto hash = line.find(" # "); hash != std::string_view::npos) {
    r.comment = std::string(trim(line.substr(hash + 3)));
    line = line.substr(0, hash);
  }
  auto cols = columns(line);
  // The heading and its row of dashes also have three columns, so they are refused by their first
  // one; the "Status:" line has too few.
  if (cols.size() != 3 || cols[0] == "To" || cols[0].starts_with("--")) return std::nullopt;
  r.to = cols[0];
  r.action = cols[1];
  r.from = cols[2];
  return r;
}

// Whether the rule decides traffic from `range` to this row's port, as ufw
// takes rules: the first that matches decides. Rules out, forwarded or for
// IPv6 never do.
bool ufw_matches(const UfwRule& r, const PortRow& row, std::string_view range) {
  if (r.action.find(" OUT") != std::string::npos || r.action.find(" FWD") != std::string::npos) return false;
  if (r.to.find("(v6)") != std::string::npos || r.from.find("(v6)") != std::string::npos) return false;
  const bool port = r.to == port_text(row) || r.to == std::to_string(row.port) || r.to == "Anywhere";
  return port && (r.from == range || r.from == "Anywhere");
}

// LIMIT also lets connections in, up to a rate. The prefix test takes both "ALLOW" and "ALLOW IN".
bool ufw_allows(const UfwRule& r) { return r.action.starts_with("ALLOW") || r.action.starts_with("LIMIT"); }

}  // namespace

Probe ufw_probe(std::string_view out) {
  Probe p;
  p.kind = Kind::Ufw;
  bool active = false, inactive = false;
  std::vector<UfwRule> rules;
  each_line(out, [&](std::string_view line) {
    const auto t = trim(line);
    if (t == "Status: active") active = true;
    if (t == "Status: inactive") inactive = true;
    // Rules keep the order of the listing, which the first-match search below relies on.
    if (auto r = ufw_rule(line)) rules.push_back(std::move(*r));
  });
  // An inactive ufw filters nothing, so the kind becomes None and state_of answers "not_needed".
  if (inactive) {
    p.kind = Kind::None;
    return p;
  }
  if (!active) return p;  // not readable (ufw wants root): unknown
  // Every row from every range must be let in by the first rule that takes
  // it; one that a DENY or REJECT takes first (ours or another's) is blocked.
  bool all = true;
  for (const auto& row : kPorts)
    for (auto range : kRemoteRanges) {
      // With "53317/udp DENY Anywhere" listed before our allow, the deny is found for all four
      // ranges of that row, and the row counts as blocked.
      const auto first = std::find_if(rules.begin(), rules.end(), [&](const UfwRule& r) { return ufw_matches(r, row, range); });
      if (first == rules.end()) {
        // No matching rule means missing, not blocked; state_of gives "needs_fix" for either.
        all = false;
      } else if (!ufw_allows(*first)) {
        all = false;
        p.blocked = true;
      }
    }
  p.all_rules = all;
  for (auto name : kProgramRules)
    p.blocked = p.blocked || std::any_of(rules.begin(), rules.end(), [&](const UfwRule& r) { return r.comment == name; });
  return p;
}

// Six rows by four ranges make 24 vectors of 11 words each; the equal length lets xargs cut one
// stream of words back into commands.
std::vector<std::vector<std::string>> ufw_deletes() {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : kPorts)
    for (auto range : kRemoteRanges) {
      std::vector<std::string> argv{"ufw", "delete", "allow"};
      auto spec = ufw_spec(r, range);
      argv.insert(argv.end(), spec.begin(), spec.end());
      out.push_back(std::move(argv));
    }
  return out;
}

// Vectors of 12 words each, again 24. The four ranges of a row share one comment, which therefore
// names the row and not a single rule.
std::vector<std::vector<std::string>> ufw_adds() {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : kPorts)
    for (auto range : kRemoteRanges) {
      std::vector<std::string> argv{"ufw", "allow"};
      auto spec = ufw_spec(r, range);
      argv.insert(argv.end(), spec.begin(), spec.end());
      argv.push_back("comment");
      argv.push_back(rule_name(r));
      out.push_back(std::move(argv));
    }
  return out;
}

// ---- firewalld

std::string firewalld_rule(const PortRow& row, std::string_view range) {
  return fmt::format(R"(rule family="ipv4" source address="{}" port port="{}" protocol="{}" accept)", range, row.port,
                     row.proto);
}

// An empty listing gives all_rules = false, not unset, so a listing that failed has to be told
// apart before this call.
Probe firewalld_probe(std::string_view out) {
  Probe p;
  p.kind = Kind::Firewalld;
  std::vector<std::string> lines;
  each_line(out, [&](std::string_view line) { lines.emplace_back(trim(line)); });
  bool all = true;
  for (const auto& r : kPorts)
    for (auto range : kRemoteRanges)
      all = all && std::find(lines.begin(), lines.end(), firewalld_rule(r, range)) != lines.end();
  p.all_rules = all;
  return p;
}

std::vector<std::vector<std::string>> firewalld_adds() {
  // As many words each (the runtime one quiet), so one xargs runs both.
  std::vector<std::string> permanent{"firewall-cmd", "--permanent"}, now{"firewall-cmd", "--quiet"};
  for (const auto& r : kPorts)
    for (auto range : kRemoteRanges) {
      // Each rule, with its spaces and quotes, is one argument; both vectors end up with 2 + 24 =
      // 26 words.
      permanent.push_back("--add-rich-rule=" + firewalld_rule(r, range));
      now.push_back("--add-rich-rule=" + firewalld_rule(r, range));
    }
  return {permanent, now};
}

// ---- texts

std::vector<std::string> split_commands(std::string_view line) {
  std::vector<std::string> out;
  while (true) {
    const auto amp = line.find(" & ");
    const auto dbl = line.find(" && ");
    // npos is the largest value, so min picks the separator that exists. " & " cannot match inside
    // " && ", so the two positions differ: "a & b && c" has them at 1 and 5, and splits into "a",
    // "b" and "c".
    const auto at = std::min(amp, dbl);
    if (at == std::string_view::npos) {
      out.emplace_back(line);
      return out;
    }
    out.emplace_back(line.substr(0, at));
    line.remove_prefix(at + (at == dbl ? 4 : 3));
  }
}

std::string shown(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    // An empty word is quoted as well, or it would vanish from the line.
    if (a.find_first_of(" \"'") == std::string::npos && !a.empty()) {
      out += a;
      continue;
    }
    out += '\'';
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    for (char ch : a) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    out += '\'';
  }
  return out;
}

std::string success_text(const std::vector<std::string>& undo) {
  std::string out = "Opened " + joined(port_texts(), ", ") + " for local networks only.\n" +
                    "The rules are permanent. To undo them:";
  for (const auto& u : undo) out += "\n  " + u;
  return out;
}

std::string manual_hint(std::string_view where, const std::vector<std::string>& commands) {
  std::string out = "Or run these in " + std::string(where) + ":";
  for (const auto& c : commands) out += "\n  " + c;
  return out;
}

}  // namespace pn::desktop::firewall
