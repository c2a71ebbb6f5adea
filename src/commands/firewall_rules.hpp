#pragma once
// The program's inbound rules for its local-network ports, once for every
// firewall kind: the six rows and their names, the states the page shows,
// and per kind the listing that tells which rules exist and the commands
// that put them in place. ufw and firewalld are this desktop's; the netsh
// line and its parser are Windows' and stay here as pure text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pn::desktop::firewall {

struct PortRow {
  std::uint16_t port;
  std::string_view proto;  // "udp" or "tcp"
};

inline constexpr std::array<PortRow, 6> kPorts{{
    {53317, "udp"}, {53317, "tcp"}, {53318, "tcp"}, {53319, "udp"}, {53319, "tcp"}, {53320, "udp"}}};
inline constexpr std::array<std::string_view, 4> kRemoteRanges{"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12",
                                                                "169.254.0.0/16"};
// Rules named after the program: they block it, and a fix deletes them.
inline constexpr std::array<std::string_view, 2> kProgramRules{"pellun", "pellun.exe"};

enum class Kind { Ufw, Firewalld, Windows, Macos, None, Unsupported };

std::string_view kind_text(Kind kind);
// "pellun-udp-53317-in".
std::string rule_name(const PortRow& row);
// "53317/udp".
std::string port_text(const PortRow& row);
std::vector<std::string> port_texts();

struct Probe {
  bool blocked = false;
  bool public_profile = false;
  bool block_all = false;
  std::optional<bool> all_rules;  // none: the listing could not be read
  Kind kind = Kind::None;
};

// "not_needed", "needs_fix", "unknown" or "fixed".
std::string_view state_of(const Probe& probe);

// ---- Windows: netsh
// The eight deletes (the program's two names, then the six) joined with
// " & ", then " & " and the six adds joined with " && ".
std::string netsh_command_line();
// A rule name is present when some line's text after its last colon (the
// whole line without one), trimmed, equals it.
bool netsh_lists(std::string_view output, std::string_view name);
Probe netsh_probe(std::string_view output);

// ---- ufw (`ufw status`; the rules carry their names as comments)
Probe ufw_probe(std::string_view status_output);
// Our own rules' deletes (the undo) and adds: each an argument vector for
// ufw of the same length, one per remote range for each row.
std::vector<std::vector<std::string>> ufw_deletes();
std::vector<std::vector<std::string>> ufw_adds();

// ---- firewalld (`firewall-cmd --list-rich-rules`; a rich rule has no name,
// so ours are known by their exact text)
std::string firewalld_rule(const PortRow& row, std::string_view range);
Probe firewalld_probe(std::string_view rich_rules_output);
// One firewall-cmd vector adding the 24 rules, permanent, and one applying
// them now, of the same length.
std::vector<std::vector<std::string>> firewalld_adds();

// The texts the page shows after a change: the success with its undo
// lines, and the hint with every command on its own line.
std::string success_text(const std::vector<std::string>& undo);
std::string manual_hint(std::string_view where, const std::vector<std::string>& commands);
// The pieces of a netsh command line, split at " && " and " & ".
std::vector<std::string> split_commands(std::string_view line);
// A vector as a command line for the hint (words with spaces quoted).
std::string shown(const std::vector<std::string>& argv);

}  // namespace pn::desktop::firewall
