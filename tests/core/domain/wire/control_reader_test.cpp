// The strict control-line reader: what a line as a whole gives, the member
// rules of the records, and every per-kind limit at its edge.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/wire/control/control_message.hpp"

namespace pn::control {
namespace {

using Outcome = ParsedControlLine::Outcome;

// Has the 32 lowercase-hex characters that kinds with a session id check demand. Kinds such as
// pause take any text there, which is why some rows simply use x.
constexpr std::string_view kControlReaderSid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Has the 64 lowercase-hex characters demanded of an epoch writer by seed-epoch and
// account-rotate. Rows that expect such a line to be read need a valid writer, or its check would
// refuse them.
const std::string kDev(64, 'd');

// One row of a table, run by expect_case. The outcome decides what else is looked at: message is
// compared for Invalid alone, so Message and UnknownKind rows leave it empty.
struct LineCase {
  std::string name;
  std::string line;
  Outcome outcome;
  std::string message;  // Invalid: the exact text, or its start when `prefix`
  // Set where the row does not pin the end of the text, such as the position or the rest of a list
  // of expected names.
  bool prefix = false;
};

// Runs one line through both entry points and checks that they agree. parse_line tells three
// outcomes apart, while decode_line gives either a message or an error, so an unknown kind is an
// outcome of its own in the first and an error in the second.
void expect_case(const LineCase& c) {
  // The rows share the assertions below, so a failure could not be told apart without the row's
  // name.
  SCOPED_TRACE(c.name);
  const auto parsed = ControlMessage::parse_line(c.line);
  // Must be an ASSERT, since the checks below read parsed.error() on the strength of this outcome.
  // It returns from this helper only, so the loop in the test still reaches the remaining rows.
  // For the same reason the failure text reads the error only when there is one.
  ASSERT_EQ(parsed.outcome(), c.outcome) << (parsed.is_invalid() ? parsed.error().message() : "");
  if (c.outcome == Outcome::Invalid) {
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Protocol);
    if (c.prefix) {
      EXPECT_TRUE(parsed.error().message().starts_with(c.message)) << parsed.error().message();
    } else {
      EXPECT_EQ(parsed.error().message(), c.message);
    }
  }
  // decode_line agrees on everything but the unknown kind.
  const auto decoded = ControlMessage::decode_line(c.line);
  // An unknown kind counts as a failure here, so a value is expected for Message and for nothing
  // else.
  EXPECT_EQ(decoded.has_value(), c.outcome == Outcome::Message);
  if (c.outcome == Outcome::Invalid) {
    // For an invalid line both entry points must report equal errors, so a caller can move from
    // one to the other without a change in what it reports.
    EXPECT_EQ(decoded.error(), parsed.error());
  }
}

// The extra text goes in just before the closing brace and must bring its own leading comma. With
// ,"sessionId":"x" the line holds that member twice, which is how the duplicate row is made.
std::string pause(std::string_view extra = {}) {
  // fmt turns doubled braces into single ones, so the five braces at the end are one placeholder,
  // for extra, followed by the closing brace of the object. The other line builders below use the
  // same spelling.
  return fmt::format(R"({{"type":"pause","sessionId":"{}"{}}})", kControlReaderSid, extra);
}

// Exact rows also pin the column, counted from 1. In {"sessionId":"x"} the missing type is
// reported at column 17, the closing brace. In the row with type twice it is column 22, the
// closing quote of the second name, and in {"type":5} it is column 9, the digit itself.
TEST(ControlLineReading, LineAsAWhole) {
  // This text lacks the "control decode: " start of the other refusals. It also wins where JSON
  // would allow the byte: a CR between tokens is plain white space to JSON, yet the line is
  // refused, and an unknown kind followed by a line feed is Invalid and not UnknownKind.
  const std::string newline = "control line must not contain a newline (one message per line)";
  // UnknownKind is given for a well-formed object whose kind is not known. A line that is cut
  // short, has bytes that are not UTF-8, holds a NUL or names type twice stays Invalid even when
  // its kind is unknown, so the milder outcome cannot hide broken input. The kind may stand
  // anywhere in the object, and its name is compared with case.
  const LineCase cases[] = {
      {"trailing line feed", pause() + "\n", Outcome::Invalid, newline},
      {"trailing CR LF", pause() + "\r\n", Outcome::Invalid, newline},
      {"CR between tokens", R"({"type":"pause",)" "\r" R"("sessionId":"x"})", Outcome::Invalid, newline},
      {"unknown kind with a newline stays invalid", "{\"type\":\"future-kind\"}\n", Outcome::Invalid, newline},
      {"empty line", "", Outcome::Invalid, "control decode: ", true},
      {"spaces only", "   ", Outcome::Invalid, "control decode: ", true},
      {"unknown kind", R"({"type":"future-kind","x":[1,{"y":null}]})", Outcome::UnknownKind, ""},
      {"kind names are case-sensitive", R"({"Type":"x","type":"Pause","sessionId":"x"})", Outcome::UnknownKind, ""},
      {"type last", fmt::format(R"({{"sessionId":"{}","type":"pause"}})", kControlReaderSid), Outcome::Message, ""},
      {"spaces and tabs around", " \t" + pause() + "\t ", Outcome::Message, ""},
      {"spaces between tokens", R"({ "type" : "pause" , "sessionId" : "x" })", Outcome::Message, ""},
      {"no type", R"({"sessionId":"x"})", Outcome::Invalid, "control decode: missing field `type` at line 1 column 17"},
      {"type twice", R"({"type":"pause","type":"pause","sessionId":"x"})", Outcome::Invalid,
       "control decode: duplicate field `type` at line 1 column 22"},
      {"unknown type twice", R"({"type":"nope","type":"nope"})", Outcome::Invalid,
       "control decode: duplicate field `type`", true},
      {"type a number", R"({"type":5})", Outcome::Invalid, "control decode: invalid type: integer `5`, expected a kind name at line 1 column 9"},
      {"array line", R"(["future-kind"])", Outcome::Invalid, "control decode: invalid type: sequence", true},
      {"array with a known kind", R"(["pause","x"])", Outcome::Invalid, "control decode: invalid type: sequence",
       true},
      {"null", "null", Outcome::Invalid, "control decode: invalid type: null", true},
      {"string", R"("pause")", Outcome::Invalid, "control decode: invalid type: string \"pause\"", true},
      {"number", "7", Outcome::Invalid, "control decode: invalid type: integer `7`", true},
      {"trailing value", pause() + " {}", Outcome::Invalid, "control decode: ", true},
      {"malformed unknown kind", R"({"type":"future","a":)", Outcome::Invalid, "control decode: ", true},
      {"bytes that are not UTF-8", "{\"type\":\"pause\",\"sessionId\":\"\xff\"}", Outcome::Invalid,
       "control decode: ", true},
      {"unknown kind with bytes that are not UTF-8", "{\"type\":\"future\",\"a\":\"\xc3\x28\"}", Outcome::Invalid,
       "control decode: ", true},
      {"nesting past the reader's depth", R"({"type":"pause","sessionId":"x","deep":)" + std::string(200, '[') +
                                              std::string(200, ']') + "}",
       Outcome::Invalid, "control decode: recursion limit exceeded", true},
      {"payload kinds ignore members", R"({"type":"reconnect-hello","sessionId":1,"x":{}})", Outcome::Message, ""},
      // The reader must see every byte: a NUL does not end the line, and no
      // byte-order mark is skipped.
      {"NUL and junk after the object", pause() + std::string("\0", 1) + "junk", Outcome::Invalid,
       "control decode: NUL byte in the JSON text at line 1 column " + std::to_string(pause().size() + 1)},
      {"a lone NUL after the object", pause() + std::string("\0", 1), Outcome::Invalid,
       "control decode: NUL byte in the JSON text", true},
      {"NUL inside a text", R"({"type":"pause","sessionId":"a)" + std::string("\0", 1) + "b\"}", Outcome::Invalid,
       "control decode: NUL byte in the JSON text", true},
      {"leading byte-order mark", "\xEF\xBB\xBF" + pause(), Outcome::Invalid,
       "control decode: byte-order mark before the JSON text at line 1 column 1"},
      {"unknown kind after a NUL stays invalid", std::string("\0", 1) + R"({"type":"future-kind"})", Outcome::Invalid,
       "control decode: NUL byte", true},
  };
  // The NUL rows pass an explicit length of 1, because a literal without it would end at the NUL
  // and the byte would never reach the reader. The nesting row puts 200 open brackets in a member
  // that pause does not know, which shows that a member to be dropped is still held to the depth
  // limit.
  for (const auto& c : cases) expect_case(c);
}

// Covers the one point where the two entry points differ: decode_line turns an unknown kind into a
// Protocol error whose text names the kind and lists the known ones.
TEST(ControlLineReading, UnknownKindThroughDecodeLineNamesTheVariant) {
  auto r = ControlMessage::decode_line(R"({"type":"future-kind"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
  EXPECT_TRUE(r.error().message().starts_with(
      "control decode: unknown variant `future-kind`, expected one of `session-hello`, `session-ack`"))
      << r.error().message();
  // Together with the start checked above, this shows that the list runs on to later kinds. The
  // names between are left open, so a new kind there does not break the test.
  EXPECT_NE(r.error().message().find("`quick-share-end`"), std::string::npos);
}

// A well-formed line of each record shape, to vary one member at a time.
std::string hello(std::string_view tail) {
  // Holds the members that a hello cannot go without. Their order matters too:
  // AbsentMembersTakeTheirMeaning expects to_json to give back hello("") byte for byte, so a
  // member moved here would fail that test.
  return fmt::format(R"({{"type":"session-hello","sessionId":"{}","deviceCert":"","ephPub":"e","tlsCertFp":"t","ephSig":"s"{}}})",
                     kControlReaderSid, tail);
}
// A file record with its seven required members, to be placed in the files list of a hello. The
// tail adds a member inside the record, where an unknown name is refused although the hello around
// it accepts one.
std::string desc(std::string_view tail) {
  return fmt::format(R"({{"fileId":"f","fileName":"n","size":1,"sha256":"h","merkleRoot":"m","blockHashes":["b"],"blockSize":4{}}})",
                     tail);
}
// A value with its revision, time and writer, as roster-sync, seed-epoch and account-rotate carry
// it. The value is raw JSON text, so a number is passed without quotes.
std::string wv(std::string_view value, std::string_view tail = {}) {
  // The row for a rotation without ts cuts out the seven characters "ts":2, from this text. If the
  // time written here changes, find returns npos and replace throws std::out_of_range, so the two
  // must change together.
  return fmt::format(R"({{"value":{},"rev":1,"ts":2,"writer":"{}"{}}})", value, kDev, tail);
}
// The version comes in as raw text so that a row can go past its type: 255 is the last u8, and 256
// is refused while the JSON is read.
std::string rotation(std::string_view tail = {}, std::string_view v = "1") {
  // The letter a is a lowercase-hex digit, so this fills the three 64-character members with
  // values that pass their check, just as the 128 letters b do for sig.
  const std::string h64(64, 'a');
  return fmt::format(R"({{"v":{},"newAccountPub":"{}","removedDeviceId":"{}","newRosterVersion":{},"rotEphPub":"{}","sealed":[],"sig":"{}"{}}})",
                     v, h64, h64, wv("3"), h64, std::string(128, 'b'), tail);
}
// Gives bare members without braces or type, so the same text fits a whole peer-wifi-caps line and
// the caps object inside a path-switch. It leaves out joinKeepsSta, which is required, so a tail
// has to bring it.
std::string caps(std::string_view tail = {}) {
  return fmt::format(R"("canHostAp":true,"canJoinAp":false,"joinNeedsPrompt":false,"hostKeepsSta":true,"awdl":false{})", tail);
}
// With an empty tail this gives the row that lacks joinKeepsSta; rows that are to be read pass
// that member first.
std::string caps_line(std::string_view tail) {
  return fmt::format(R"({{"type":"peer-wifi-caps",{}}})", caps(tail));
}
// The port is raw text, so 65536 can be written to go one past u16. The tail is for the optional
// members, which this kind also accepts as null.
std::string creds(std::string_view port = "8080", std::string_view tail = {}) {
  return fmt::format(R"({{"type":"peer-wifi-creds","sessionId":"{}","ssid":"s","psk":"p","hostIp":"h","hostPort":{},"band":"b","addressing":"a"{}}})",
                     kControlReaderSid, port, tail);
}
// The sequence number is raw text so that -1 can be tried against u32. With an empty tail the line
// must equal what to_json writes, so its member order is fixed as well.
std::string path_switch(std::string_view tail, std::string_view seq = "1") {
  return fmt::format(R"({{"type":"path-switch","sessionId":"{}","path":"peer-wifi","reason":"blocked","seq":{}{}}})", kControlReaderSid,
                     seq, tail);
}

// Strictness belongs to each kind and each nested record, so a change to one must not spread to
// others. Extra members are ignored in session-hello, pause, path-switch, roster-sync and
// pair-state, but refused in seed-epoch, profile-sync, webrtc-offer, sealed, transfer-offer and
// clipboard-update. A nested record can differ from its parent, as the file record in a hello
// does.
TEST(ControlLineReading, MemberRules) {
  // Starts the refusals made while the members are read. Refusals by a limit start with the name
  // of the kind instead.
  const std::string e = "control decode: ";
  // A member that may be absent may not always be null. The tier and files of a hello, the caps of
  // a path-switch and the optional members of creds accept both. The kex of a hello, ackProof, the
  // offers of a path-switch and delegated may be left out, but null is refused as a wrong type.
  const LineCase cases[] = {
      {"hello tier of another text", hello(R"(,"tier":"stranger")"), Outcome::Message, ""},
      {"hello tier null", hello(R"(,"tier":null)"), Outcome::Message, ""},
      {"hello tier a number", hello(R"(,"tier":1)"), Outcome::Invalid,
       e + "invalid type: integer `1`, expected a string", true},
      {"hello tier an object", hello(R"(,"tier":{})"), Outcome::Invalid, e + "invalid type: map, expected a string", true},
      {"hello kex null", hello(R"(,"kex":null)"), Outcome::Invalid, e + "invalid type: null, expected a boolean", true},
      {"hello files null", hello(R"(,"files":null)"), Outcome::Message, ""},
      {"hello extra member", hello(R"(,"later":[1,2])"), Outcome::Message, ""},
      {"hello file desc extra member", hello(",\"files\":[" + desc(R"(,"x":1)") + "]"), Outcome::Invalid,
       e + "unknown field `x`, expected one of `fileId`, `fileName`, `size`, `sha256`, `merkleRoot`, `blockHashes`, "
           "`blockSize`", true},
      {"hello file desc without blockSize", hello(R"(,"files":[{"fileId":"f","fileName":"n","size":1,"sha256":"h","merkleRoot":"m","blockHashes":[]}])"),
       Outcome::Invalid, e + "missing field `blockSize`", true},
      {"hello file size a float", hello(R"(,"files":[{"fileId":"f","fileName":"n","size":1.0,"sha256":"h","merkleRoot":"m","blockHashes":[],"blockSize":1}])"),
       Outcome::Invalid, e + "invalid type: floating point `1.0`, expected u64", true},
      {"hello without ephSig", R"({"type":"session-hello","sessionId":"s","deviceCert":"","ephPub":"e","tlsCertFp":"t"})",
       Outcome::Invalid, e + "missing field `ephSig`", true},
      {"pause with upper-case id", R"({"type":"pause","sessionId":"0F1E2D3C4B5A69788796A5B4C3D2E1F0"})", Outcome::Message, ""},
      {"pause id twice", pause(R"(,"sessionId":"x")"), Outcome::Invalid, e + "duplicate field `sessionId`", true},
      {"pause without id", R"({"type":"pause"})", Outcome::Invalid, e + "missing field `sessionId`", true},
      {"pause id a number", R"({"type":"pause","sessionId":5})", Outcome::Invalid,
       e + "invalid type: integer `5`, expected a string", true},
      {"pause id null", R"({"type":"pause","sessionId":null})", Outcome::Invalid,
       e + "invalid type: null, expected a string", true},
      {"probe-ack without ackProof", R"({"type":"probe-ack","sessionId":"s","ok":true})", Outcome::Message, ""},
      {"probe-ack ackProof null", R"({"type":"probe-ack","sessionId":"s","ok":true,"ackProof":null})", Outcome::Invalid,
       e + "invalid type: null, expected a string", true},
      {"ack reject extra member", R"({"type":"session-ack","sessionId":"s","deviceCert":"","ephPub":"","accept":false,"tlsCertFp":"","ephSig":"","reject":{"reason":"r","tier":7.5,"x":1}})",
       Outcome::Invalid, e + "invalid type: floating point `7.5`, expected a string", true},
      {"candidate with a bad addr", R"({"type":"candidates","sessionId":"s","candidates":[{"kind":"lan-host","addr":"nowhere","x":1}]})",
       Outcome::Message, ""},
      {"candidates not a list", R"({"type":"candidates","sessionId":"s","candidates":{}})", Outcome::Invalid,
       e + "invalid type: map, expected a sequence", true},
      {"mtu of 65535", R"({"type":"mtu-adv","rxMtu":65535})", Outcome::Message, ""},
      {"mtu of 65536", R"({"type":"mtu-adv","rxMtu":65536})", Outcome::Invalid,
       e + "invalid value: integer `65536`, expected u16", true},
      {"mtu negative", R"({"type":"mtu-adv","rxMtu":-1})", Outcome::Invalid,
       e + "invalid value: integer `-1`, expected u16", true},
      {"mtu with an exponent", R"({"type":"mtu-adv","rxMtu":1e2})", Outcome::Invalid,
       e + "invalid type: floating point `1e2`, expected u16", true},
      {"progress past u64", R"({"type":"progress","sessionId":"s","fileId":"f","committedOffset":18446744073709551616,"committedSealedOffset":0,"committedBlockIndex":0})",
       Outcome::Invalid, e + "invalid value: integer `18446744073709551616`, expected u64", true},
      {"progress at u64 max", R"({"type":"progress","sessionId":"s","fileId":"f","committedOffset":18446744073709551615,"committedSealedOffset":0,"committedBlockIndex":0})",
       Outcome::Message, ""},
      {"seal-salt with only salt", R"({"type":"seal-salt","salt":"s"})", Outcome::Message, ""},
      {"seal-salt mac and fresh null", R"({"type":"seal-salt","salt":"s","mac":null,"fresh":null})", Outcome::Message, ""},
      {"roster-sync extra members", R"({"type":"roster-sync","x":1,"rosterVersion":)" + wv("1", R"(,"y":2)") + R"(,"entries":[]})",
       Outcome::Message, ""},
      {"roster version without ts", R"({"type":"roster-sync","rosterVersion":{"value":1,"rev":1,"writer":"w"},"entries":[]})",
       Outcome::Invalid, e + "missing field `ts`", true},
      {"seed epoch without ts", fmt::format(R"({{"type":"seed-epoch","epoch":{{"value":1,"rev":1,"writer":"{}"}}}})", kDev),
       Outcome::Invalid, e + "missing field `ts`", true},
      {"seed epoch extra member", R"({"type":"seed-epoch","epoch":)" + wv("1") + R"(,"x":1})", Outcome::Invalid,
       e + "unknown field `x`, expected `epoch`", true},
      {"seed epoch ts of -1", R"({"type":"seed-epoch","epoch":{"value":1,"rev":1,"ts":-1,"writer":")" + kDev + "\"}}",
       Outcome::Message, ""},
      {"seed epoch rev of -1", R"({"type":"seed-epoch","epoch":{"value":1,"rev":-1,"ts":1,"writer":")" + kDev + "\"}}",
       Outcome::Invalid, e + "invalid value: integer `-1`, expected u64", true},
      {"rotation v of 255", R"({"type":"account-rotate","records":[)" + rotation({}, "255") + "]}", Outcome::Message, ""},
      {"rotation v of 256", R"({"type":"account-rotate","records":[)" + rotation({}, "256") + "]}", Outcome::Invalid,
       e + "invalid value: integer `256`, expected u8", true},
      {"rotation record extra member", R"({"type":"account-rotate","records":[)" + rotation(R"(,"x":1)") + "]}",
       Outcome::Invalid, e + "unknown field `x`", true},
      {"rotation without ts", R"({"type":"account-rotate","records":[)" +
                                   rotation().replace(rotation().find("\"ts\":2,"), 7, "") + "]}",
       Outcome::Invalid, e + "missing field `ts`", true},
      {"profile field of three", R"({"type":"profile-sync","fields":[["profile.username","ana",7]]})", Outcome::Message, ""},
      {"profile field as an object", R"({"type":"profile-sync","fields":[{"key":"k","value":"v","rev":1}]})",
       Outcome::Invalid, e + "invalid type: map", true},
      {"profile field of four", R"({"type":"profile-sync","fields":[["k","v",1,2]]})", Outcome::Invalid,
       e + "invalid length 4, expected a profile field", true},
      {"profile field of two", R"({"type":"profile-sync","fields":[["k","v"]]})", Outcome::Invalid,
       e + "invalid length 2, expected a profile field", true},
      {"profile-sync extra member", R"({"type":"profile-sync","fields":[],"x":1})", Outcome::Invalid,
       e + "unknown field `x`, expected `fields`", true},
      {"webrtc-offer extra member", fmt::format(R"({{"type":"webrtc-offer","sessionId":"{}","sdp":"","x":1}})", kControlReaderSid),
       Outcome::Invalid, e + "unknown field `x`, expected `sessionId` or `sdp`", true},
      {"ice without the optional members", fmt::format(R"({{"type":"webrtc-ice","sessionId":"{}","candidate":{{"candidate":"c"}}}})", kControlReaderSid),
       Outcome::Message, ""},
      {"ice candidate extra member", fmt::format(R"({{"type":"webrtc-ice","sessionId":"{}","candidate":{{"candidate":"c","x":1}}}})", kControlReaderSid),
       Outcome::Invalid,
       e + "unknown field `x`, expected one of `candidate`, `sdpMid`, `sdpMLineIndex`, `usernameFragment`", true},
      {"caps without joinKeepsSta", caps_line(""), Outcome::Invalid, e + "missing field `joinKeepsSta`", true},
      {"caps without nativeGroup", caps_line(R"(,"joinKeepsSta":true)"), Outcome::Message, ""},
      {"caps lanes null and extra", caps_line(R"(,"joinKeepsSta":true,"hostApLane":null,"awdlLane":{"state":"disabled","x":1},"later":true)"),
       Outcome::Message, ""},
      {"creds port of 65536", creds("65536"), Outcome::Invalid,
       e + "invalid value: integer `65536`, expected u16", true},
      {"creds optional members null", creds("1", R"(,"channel":null,"joinerIp":null,"groupToken":null)"), Outcome::Message, ""},
      {"path-switch seq of -1", path_switch("", "-1"), Outcome::Invalid,
       e + "invalid value: integer `-1`, expected u32", true},
      {"path-switch extra member", path_switch(R"(,"x":1)"), Outcome::Message, ""},
      {"path-switch offers null", path_switch(R"(,"offers":null)"), Outcome::Invalid,
       e + "invalid type: null, expected a sequence", true},
      {"path-switch caps null", path_switch(R"(,"caps":null)"), Outcome::Message, ""},
      {"sealed extra member", R"({"type":"sealed","frame":"f","x":1})", Outcome::Invalid,
       e + "unknown field `x`, expected `frame`", true},
      {"pair-state extra member", R"({"type":"pair-state","payload":"a1","x":1})", Outcome::Message, ""},
      {"offer without delegated", R"({"type":"transfer-offer","offerId":"o","fromAccount":"a","totalSize":1,"sealedPayload":"p"})",
       Outcome::Message, ""},
      {"offer delegated null", R"({"type":"transfer-offer","offerId":"o","fromAccount":"a","totalSize":1,"sealedPayload":"p","delegated":null})",
       Outcome::Invalid, e + "invalid type: null, expected a boolean", true},
      {"offer extra member", R"({"type":"transfer-offer","offerId":"o","fromAccount":"a","totalSize":1,"sealedPayload":"p","x":1})",
       Outcome::Invalid, e + "unknown field `x`", true},
      {"respond path and reason null", R"({"type":"transfer-offer-respond","offerId":"o","status":"accepted","path":null,"reason":null})",
       Outcome::Message, ""},
      {"clipboard ts_ms of -1", R"({"type":"clipboard-update","clip_id":"c","origin_device":"d","ts_ms":-1,"nonce":"n","sealed":"s"})",
       Outcome::Message, ""},
      {"clipboard ts_ms a string", R"({"type":"clipboard-update","clip_id":"c","origin_device":"d","ts_ms":"1","nonce":"n","sealed":"s"})",
       Outcome::Invalid, e + "invalid type: string \"1\", expected i64", true},
      {"clipboard ts_ms past i64", R"({"type":"clipboard-update","clip_id":"c","origin_device":"d","ts_ms":9223372036854775808,"nonce":"n","sealed":"s"})",
       Outcome::Invalid, e + "invalid value: integer `9223372036854775808`, expected i64", true},
      {"clipboard update extra member", R"({"type":"clipboard-update","clip_id":"c","origin_device":"d","ts_ms":1,"nonce":"n","sealed":"s","x":1})",
       Outcome::Invalid, e + "unknown field `x`", true},
      {"clipboard-pull nonce with a capital", R"({"type":"clipboard-pull","Nonce":"n","sealed":"s"})", Outcome::Invalid,
       e + "unknown field `Nonce`, expected `nonce` or `sealed`", true},
      {"clipboard-hello extra members", R"({"type":"clipboard-hello","x":1})", Outcome::Message, ""},
      {"quick-share-end extra members", R"({"x":[],"type":"quick-share-end"})", Outcome::Message, ""},
  };
  // Numbers fail in two ways. One outside its type is an invalid value: 65535 fits u16 and 65536
  // does not, and 18446744073709551615 is the last u64. One written with a fraction or an exponent
  // is an invalid type, even if it stands for a whole number, as 1.0 and 1e2 do. A profile field
  // must be a list of exactly three entries, so two and four are both refused with their length.
  for (const auto& c : cases) expect_case(c);
}

// Each limit at its edge and one past it; the refusal is the check's own text.
TEST(ControlLineReading, LimitsAtTheirEdges) {
  // The default letter is a lowercase-hex digit, so s(64) also serves as a valid hex text. Rows
  // that need a wrong one pass A for the case or g for a letter outside hex.
  auto s = [](std::size_t n, char c = 'a') { return std::string(n, c); };
  // 16 three-byte characters: 16 characters, 48 bytes.
  std::string euro16;
  // The limit on a reason counts bytes, so this text must be refused although it has far fewer
  // than 46 characters.
  for (int i = 0; i < 16; ++i) euro16 += "\xe2\x82\xac";

  // Takes both checked members so that a row can break them together. With a 33-character id and a
  // 47-byte reason the refusal speaks of the id, which shows that it is checked first.
  auto paused = [&](std::string_view id, std::string_view reason) {
    return fmt::format(R"({{"type":"paused","sessionId":"{}","reason":"{}"}})", id, reason);
  };
  auto resumed = [&](std::string_view id) { return fmt::format(R"({{"type":"resumed","sessionId":"{}"}})", id); };
  // Serves webrtc-offer and webrtc-answer, which share the bound of 65536 bytes but must each name
  // their own kind in the refusal.
  auto sdp = [&](std::string_view kind, std::string_view id, std::size_t n) {
    return fmt::format(R"({{"type":"{}","sessionId":"{}","sdp":"{}"}})", kind, id, s(n));
  };
  // The sdpMid is 5000 bytes long in each line built here, more than the candidate may have. The
  // row at 4096 is still read, which shows that the limit applies to the candidate and not to
  // sdpMid.
  auto ice = [&](std::string_view id, std::size_t n) {
    return fmt::format(R"({{"type":"webrtc-ice","sessionId":"{}","candidate":{{"candidate":"{}","sdpMid":"{}"}}}})", id,
                       s(n), s(5000));
  };
  // Builds count fields, of which the last alone has the asked lengths; the others are minimal.
  // With 1033 fields and a key of 300 bytes the refusal is about the count, so the count is
  // checked before any key. With one field, a key of 257 and a value of 5000, the key is refused
  // before the value.
  auto profile = [&](std::size_t count, std::size_t key, std::size_t value) {
    std::string fields;
    for (std::size_t i = 0; i < count; ++i) {
      // The comma goes before each field but the first, because JSON allows none after the last.
      if (i) fields += ',';
      fields += i == count - 1 ? fmt::format(R"(["{}","{}",1])", s(key), s(value)) : R"(["k","v",1])";
    }
    return fmt::format(R"({{"type":"profile-sync","fields":[{}]}})", fields);
  };
  // The optional path and reason come in through the tail. When both have 47 bytes the refusal
  // names path, so path is checked before reason.
  auto respond = [&](std::string_view tail) {
    return fmt::format(R"({{"type":"transfer-offer-respond","offerId":"o","status":"accepted"{}}})", tail);
  };
  // Only the writer varies. It fails both for a wrong length, 63, and for the right length in
  // capitals.
  auto seed = [&](std::string_view writer) {
    return fmt::format(R"({{"type":"seed-epoch","epoch":{{"value":1,"rev":1,"ts":1,"writer":"{}"}}}})", writer);
  };
  const std::string h64 = s(64), h128 = s(128, 'b');
  // The defaults make a valid record, so a row spoils one field and the refusal can only come from
  // that one. They are spelled out with std::string because a local struct cannot call the lambda
  // s in its member initializers.
  struct Rot {
    std::string nap = std::string(64, 'a'), rid = std::string(64, 'a'), rep = std::string(64, 'a');
    std::string sig = std::string(128, 'b'), writer = std::string(64, 'c');
    // The number of equal sealed entries in each record. At 0 the list is empty and x and env are
    // not written at all, so a row that tests either must set this to at least 1.
    std::size_t entries = 0;
    std::string x = std::string(64, 'e'), env = "00";
  };
  // Builds one record and repeats it, so the records in a line are equal; 16 equal ones are read,
  // as is an empty list. The row with 17 also has a bad newAccountPub and is still refused for the
  // count, so the number of records is checked before their content.
  auto rotate = [&](std::size_t records, const Rot& r) {
    std::string sealed;
    for (std::size_t i = 0; i < r.entries; ++i) {
      if (i) sealed += ',';
      sealed += fmt::format(R"({{"x25519Pub":"{}","env":"{}"}})", r.x, r.env);
    }
    // Version, revision and time stay fixed at valid numbers, so the JSON reads without error and
    // the line reaches the limit checks.
    const std::string one = fmt::format(
        R"({{"v":1,"newAccountPub":"{}","removedDeviceId":"{}","newRosterVersion":{{"value":1,"rev":1,"ts":1,"writer":"{}"}},"rotEphPub":"{}","sealed":[{}],"sig":"{}"}})",
        r.nap, r.rid, r.writer, r.rep, sealed, r.sig);
    std::string list;
    for (std::size_t i = 0; i < records; ++i) list += (i ? "," : "") + one;
    return fmt::format(R"({{"type":"account-rotate","records":[{}]}})", list);
  };
  // Adds the required joinKeepsSta. Without it the line would fail as missing a field and the
  // limit under test would never be reached.
  auto caps_with = [&](std::string_view tail) { return caps_line(std::string(R"(,"joinKeepsSta":true)") + std::string(tail)); };
  // Starts with a comma, so several lanes can be joined and follow the other members directly; the
  // row at 46 passes all three lanes this way.
  auto lane = [&](std::string_view name, std::string_view state, std::string_view reason, std::string_view enable) {
    return fmt::format(R"(,"{}":{{"state":"{}","reason":"{}","enable":"{}"}})", name, state, reason, enable);
  };
  // Several rows break two neighbouring members at once to pin the order of the checks. An ssid of
  // 33 with a psk of 64 is refused for the ssid, and a psk of 64 with a hostIp of 47 for the psk.
  // The optional joinerIp and groupToken come through the tail, in that order of checking.
  auto creds_with = [&](std::string_view id, std::string_view ssid, std::string_view psk, std::string_view host,
                        std::string_view band, std::string_view addressing, std::string_view tail) {
    return fmt::format(
        R"({{"type":"peer-wifi-creds","sessionId":"{}","ssid":"{}","psk":"{}","hostIp":"{}","hostPort":1,"band":"{}","addressing":"{}"{}}})",
        id, ssid, psk, host, band, addressing, tail);
  };
  // The wait is fixed at 0, since just the id and the stage are tried here.
  auto forming = [&](std::string_view id, std::size_t stage) {
    return fmt::format(R"({{"type":"peer-wifi-forming","sessionId":"{}","stage":"{}","waitMs":0}})", id, s(stage));
  };
  auto enable_req = [&](std::size_t n) { return fmt::format(R"({{"type":"peer-wifi-enable-request","lane":"{}"}})", s(n)); };
  // One row writes alternative before reason, both 47 bytes long, and is refused for the reason.
  // The order of the checks is therefore fixed and does not follow the order of members in the
  // line.
  auto enable_resp = [&](std::size_t outcome, std::string_view tail) {
    return fmt::format(R"({{"type":"peer-wifi-enable-response","outcome":"{}"{}}})", s(outcome), tail);
  };
  // A tag of x is wrong as well, yet with an id of 33 characters the refusal names the id, so the
  // id is checked first.
  auto dial = [&](std::string_view id, std::string_view tag) {
    return fmt::format(R"({{"type":"friend-dial","sessionId":"{}","tag":"{}"}})", id, tag);
  };
  // Takes lengths for path and reason, and the tail for offers and caps. A bad id speaks before a
  // path of 47, and such a path before a reason of 47.
  auto switch_with = [&](std::string_view id, std::size_t path, std::size_t reason, std::string_view tail) {
    return fmt::format(R"({{"type":"path-switch","sessionId":"{}","path":"{}","reason":"{}","seq":1{}}})", id, s(path),
                       s(reason), tail);
  };
  auto hold = [&](std::string_view id) { return fmt::format(R"({{"type":"path-hold","sessionId":"{}"}})", id); };

  // Kept as a std::string because the longer id below is made with +, which a string_view does not
  // offer with a literal.
  const std::string sid(kControlReaderSid);
  // The same digits as sid in capitals, so a refusal can only be due to the case and not to the
  // length or the characters.
  const std::string upper = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
  // One character short and one too long, so the length is held from both sides.
  const std::string sid31 = sid.substr(0, 31), sid33 = sid + "0";
  // The end that the id refusals share. Rows put the name of the kind in front, so a refusal under
  // the wrong kind fails the comparison.
  const std::string bad_id = "sessionId must be 32 lowercase-hex chars";
  // Empty on purpose: the loop takes an empty refusal to mean that the line must be read.
  const std::string ok;
  // Has no outcome, unlike LineCase, as these lines are well-formed JSON of known kinds. What is
  // left to ask is whether decode_line reads them or gives this exact refusal.
  struct Limit {
    std::string name;
    std::string line;
    std::string refusal;  // empty: the line is read
  };
  // Each record from here on starts from the valid defaults and spoils one thing: 63 characters is
  // one short of the key length.
  Rot bad_nap;
  bad_nap.nap = s(63);
  // Right length but in capitals, for the second of the three members that share one refusal text;
  // the next record spoils the third.
  Rot upper_rid;
  upper_rid.rid = s(64, 'A');
  Rot long_rep;
  long_rep.rep = s(65);
  Rot bad_sig;
  bad_sig.sig = s(127, 'b');
  Rot bad_writer;
  bad_writer.writer = s(64, 'C');
  // 256 is the last number of sealed entries that is read; the copy below adds one more to go past
  // it.
  Rot e256;
  e256.entries = 256;
  Rot e257 = e256;
  e257.entries = 257;
  // Needs an entry, or the key would not appear in the line. The letter g gives it the right
  // length but is no hex digit.
  Rot bad_x;
  bad_x.entries = 1;
  bad_x.x = s(64, 'g');
  // Exactly at the bound. The records copied from it keep its single entry, without which their
  // env would not be written.
  Rot env4096;
  env4096.entries = 1;
  env4096.env = s(4096, 'f');
  Rot env4097 = env4096;
  env4097.env = s(4097, 'f');
  Rot env_upper = env4096;
  env_upper.env = "00A0";
  // 4095 digits do not make whole bytes, yet the line is read. This check looks at the characters
  // and the length, not at whether the digits pair up; the empty env below passes as well.
  Rot env_odd = env4096;
  env_odd.env = s(4095, 'f');
  Rot env_empty = env4096;
  env_empty.env = "";
  // Two refusals in one record: the earlier check speaks.
  Rot sig_and_env = env4097;
  // Copied from env4097, so the env is too long too. The refusal expected is the one for sig,
  // which shows that sig is checked before the sealed entries.
  sig_and_env.sig = "x";

  // Refusals are compared whole, so a changed word in a limit's text fails here. Where a bound is
  // tried on both sides, the row at the edge is read and the row one past it is refused. The caps
  // inside a path-switch are refused under the name peer-wifi-caps, so the text alone does not
  // tell which kind carried them. An awdlToken of the wrong shape is reported before a lane that
  // is too long.
  const Limit limits[] = {
      {"paused reason 46", paused(sid, s(46)), ok},
      {"paused reason 47", paused(sid, s(47)), "paused: reason exceeds 46 bytes"},
      {"paused reason 16 chars of 48 bytes", paused(sid, euro16), "paused: reason exceeds 46 bytes"},
      {"paused upper-case id", paused(upper, "x"), "paused: " + bad_id},
      {"paused id 31", paused(sid31, "x"), "paused: " + bad_id},
      {"paused id and reason both bad", paused(sid33, s(47)), "paused: " + bad_id},
      {"resumed id", resumed(sid), ok},
      {"resumed upper-case id", resumed(upper), "resumed: " + bad_id},
      {"profile 1032 fields", profile(1032, 1, 1), ok},
      {"profile 1033 fields", profile(1033, 300, 1), "profile-sync: too many fields (> 1032)"},
      {"profile key 256", profile(1, 256, 4096), ok},
      {"profile key 257", profile(1, 257, 5000), "profile-sync: key exceeds 256 bytes"},
      {"profile value 4097", profile(1, 1, 4097), "profile-sync: value exceeds 4096 bytes"},
      {"offer sdp 65536", sdp("webrtc-offer", sid, 65536), ok},
      {"offer sdp 65537", sdp("webrtc-offer", sid, 65537), "webrtc-offer: sdp exceeds 65536 bytes"},
      {"offer upper-case id", sdp("webrtc-offer", upper, 1), "webrtc-offer: " + bad_id},
      {"answer sdp 65537", sdp("webrtc-answer", sid, 65537), "webrtc-answer: sdp exceeds 65536 bytes"},
      {"answer id 33", sdp("webrtc-answer", sid33, 1), "webrtc-answer: " + bad_id},
      {"ice candidate 4096, long sdpMid", ice(sid, 4096), ok},
      {"ice candidate 4097", ice(sid, 4097), "webrtc-ice: candidate exceeds 4096 bytes"},
      {"ice id 31", ice(sid31, 1), "webrtc-ice: " + bad_id},
      {"respond path and reason 46", respond(fmt::format(R"(,"path":"{}","reason":"{}")", s(46), s(46))), ok},
      {"respond path 47", respond(fmt::format(R"(,"path":"{}","reason":"{}")", s(47), s(47))),
       "transfer-offer-respond: path exceeds 46 bytes"},
      {"respond reason 47", respond(fmt::format(R"(,"reason":"{}")", s(47))),
       "transfer-offer-respond: reason exceeds 46 bytes"},
      {"seed writer", seed(h64), ok},
      {"seed writer upper-case", seed(s(64, 'A')), "seed-epoch: epoch writer must be a 64 lowercase-hex DeviceID"},
      {"seed writer 63", seed(s(63)), "seed-epoch: epoch writer must be a 64 lowercase-hex DeviceID"},
      {"rotate 0 records", rotate(0, {}), ok},
      {"rotate 16 records", rotate(16, {}), ok},
      {"rotate 17 records", rotate(17, bad_nap), "account-rotate: too many records (> 16)"},
      {"rotate newAccountPub 63", rotate(1, bad_nap),
       "account-rotate: newAccountPub / removedDeviceId / rotEphPub must be 64 lowercase-hex"},
      {"rotate removedDeviceId upper-case", rotate(1, upper_rid),
       "account-rotate: newAccountPub / removedDeviceId / rotEphPub must be 64 lowercase-hex"},
      {"rotate rotEphPub 65", rotate(1, long_rep),
       "account-rotate: newAccountPub / removedDeviceId / rotEphPub must be 64 lowercase-hex"},
      {"rotate sig 127", rotate(1, bad_sig), "account-rotate: sig must be 128 lowercase-hex"},
      {"rotate writer upper-case", rotate(1, bad_writer),
       "account-rotate: epoch writer must be a 64 lowercase-hex DeviceID"},
      {"rotate 256 sealed entries", rotate(1, e256), ok},
      {"rotate 257 sealed entries", rotate(1, e257), "account-rotate: too many sealed entries (> 256)"},
      {"rotate sealed x25519Pub not hex", rotate(1, bad_x), "account-rotate: sealed x25519Pub must be 64 lowercase-hex"},
      {"rotate env 4096", rotate(1, env4096), ok},
      {"rotate env 4097", rotate(1, env4097), "account-rotate: sealed env must be lowercase-hex of at most 4096 chars"},
      {"rotate env upper-case", rotate(1, env_upper),
       "account-rotate: sealed env must be lowercase-hex of at most 4096 chars"},
      {"rotate env odd", rotate(1, env_odd), ok},
      {"rotate env empty", rotate(1, env_empty), ok},
      {"rotate sig before env", rotate(1, sig_and_env), "account-rotate: sig must be 128 lowercase-hex"},
      {"caps token 32", caps_with(fmt::format(R"(,"awdlToken":"{}")", s(32))), ok},
      {"caps token 31", caps_with(fmt::format(R"(,"awdlToken":"{}")", s(31))),
       "peer-wifi-caps: awdlToken must be 32 lowercase-hex chars"},
      {"caps token upper-case", caps_with(fmt::format(R"(,"awdlToken":"{}")", s(32, 'A'))),
       "peer-wifi-caps: awdlToken must be 32 lowercase-hex chars"},
      {"caps lanes at 46", caps_with(lane("hostApLane", s(46), s(46), s(46)) + lane("joinApLane", s(46), s(46), s(46)) +
                                     lane("awdlLane", s(46), s(46), s(46))),
       ok},
      {"caps host state 47", caps_with(lane("hostApLane", s(47), s(47), s(47))),
       "peer-wifi-caps: hostApLane.state exceeds 46 bytes"},
      {"caps host reason 47", caps_with(lane("hostApLane", "d", s(47), s(47))),
       "peer-wifi-caps: hostApLane.reason exceeds 46 bytes"},
      {"caps join enable 47", caps_with(lane("joinApLane", "d", "r", s(47))),
       "peer-wifi-caps: joinApLane.enable exceeds 46 bytes"},
      {"caps awdl reason 47", caps_with(lane("awdlLane", "d", s(47), "e")),
       "peer-wifi-caps: awdlLane.reason exceeds 46 bytes"},
      {"caps token before lanes", caps_with(fmt::format(R"(,"awdlToken":"x"{})", lane("hostApLane", s(47), "r", "e"))),
       "peer-wifi-caps: awdlToken must be 32 lowercase-hex chars"},
      {"creds at their edges", creds_with(sid, s(32), s(63), s(46), s(46), s(46),
                                          fmt::format(R"(,"joinerIp":"{}","groupToken":"{}")", s(46), s(46))),
       ok},
      {"creds upper-case id", creds_with(upper, s(33), "p", "h", "b", "a", ""), "peer-wifi-creds: " + bad_id},
      {"creds ssid 33", creds_with(sid, s(33), s(64), "h", "b", "a", ""), "peer-wifi-creds: ssid exceeds 32 bytes"},
      {"creds psk 64", creds_with(sid, "s", s(64), s(47), "b", "a", ""), "peer-wifi-creds: psk exceeds 63 bytes"},
      {"creds hostIp 47", creds_with(sid, "s", "p", s(47), s(47), "a", ""), "peer-wifi-creds: hostIp exceeds 46 bytes"},
      {"creds band 47", creds_with(sid, "s", "p", "h", s(47), "a", ""), "peer-wifi-creds: band exceeds 46 bytes"},
      {"creds addressing 47", creds_with(sid, "s", "p", "h", "b", s(47), ""),
       "peer-wifi-creds: addressing exceeds 46 bytes"},
      {"creds joinerIp 47", creds_with(sid, "s", "p", "h", "b", "a", fmt::format(R"(,"joinerIp":"{}","groupToken":"{}")", s(47), s(47))),
       "peer-wifi-creds: joinerIp exceeds 46 bytes"},
      {"creds groupToken 47", creds_with(sid, "s", "p", "h", "b", "a", fmt::format(R"(,"groupToken":"{}")", s(47))),
       "peer-wifi-creds: groupToken exceeds 46 bytes"},
      {"forming stage 46", forming(sid, 46), ok},
      {"forming stage 47", forming(sid, 47), "peer-wifi-forming: stage exceeds 46 bytes"},
      {"forming id 31", forming(sid31, 1), "peer-wifi-forming: " + bad_id},
      {"enable request lane 46", enable_req(46), ok},
      {"enable request lane 47", enable_req(47), "peer-wifi-enable-request: lane exceeds 46 bytes"},
      {"enable response at 46", enable_resp(46, fmt::format(R"(,"reason":"{}","alternative":"{}")", s(46), s(46))), ok},
      {"enable response outcome 47", enable_resp(47, fmt::format(R"(,"reason":"{}")", s(47))),
       "peer-wifi-enable-response: outcome exceeds 46 bytes"},
      {"enable response reason before alternative", enable_resp(1, fmt::format(R"(,"alternative":"{}","reason":"{}")", s(47), s(47))),
       "peer-wifi-enable-response: reason exceeds 46 bytes"},
      {"enable response alternative 47", enable_resp(1, fmt::format(R"(,"alternative":"{}")", s(47))),
       "peer-wifi-enable-response: alternative exceeds 46 bytes"},
      {"dial tag 16", dial(sid, "0123456789abcdef"), ok},
      {"dial tag with an upper-case letter", dial(sid, "0123456789abcdeF"), "friend-dial: tag must be 16 lowercase-hex chars"},
      {"dial tag 17", dial(sid, "0123456789abcdef0"), "friend-dial: tag must be 16 lowercase-hex chars"},
      {"dial id 33", dial(sid33, "x"), "friend-dial: " + bad_id},
      {"switch at its edges", switch_with(sid, 46, 46, fmt::format(R"(,"offers":["{}","{}"])", s(46), s(46))), ok},
      {"switch id upper-case", switch_with(upper, 47, 1, ""), "path-switch: " + bad_id},
      {"switch path 47", switch_with(sid, 47, 47, ""), "path-switch: path exceeds 46 bytes"},
      {"switch reason 47", switch_with(sid, 1, 47, ""), "path-switch: reason exceeds 46 bytes"},
      {"switch offers entry 47", switch_with(sid, 1, 1, fmt::format(R"(,"offers":["a","{}"])", s(47))),
       "path-switch: offers entry exceeds 46 bytes"},
      {"switch caps token 31", switch_with(sid, 1, 1, fmt::format(R"(,"caps":{{{},"joinKeepsSta":true,"awdlToken":"{}"}})", caps(), s(31))),
       "peer-wifi-caps: awdlToken must be 32 lowercase-hex chars"},
      {"switch caps lane 47", switch_with(sid, 1, 1, fmt::format(R"(,"caps":{{{},"joinKeepsSta":true{}}})", caps(), lane("awdlLane", "d", "r", s(47)))),
       "peer-wifi-caps: awdlLane.enable exceeds 46 bytes"},
      {"hold id", hold(sid), ok},
      {"hold id 31", hold(sid31), "path-hold: " + bad_id},
  };
  // The names matter for a failure report, as the lines themselves can run to thousands of
  // characters.
  for (const auto& l : limits) {
    SCOPED_TRACE(l.name);
    auto r = ControlMessage::decode_line(l.line);
    if (l.refusal.empty()) {
      // The error text is read only when the expectation fails, so a line that was read never has
      // its error asked for.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      // An ASSERT, because the two checks below need an error to look at. This loop stands in the
      // test body, so a failure here ends the whole test, whereas expect_case gives up a single
      // row.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
      EXPECT_EQ(r.error().message(), l.refusal);
    }
  }
}

// What is left out must keep one fixed meaning per member, and writing the message back must
// follow the rule of its kind: hello and path-switch omit such members, while caps writes them as
// null.
TEST(ControlLineReading, AbsentMembersTakeTheirMeaning) {
  auto hello_msg = ControlMessage::decode_line(hello(""));
  ASSERT_TRUE(hello_msg);
  const auto& h = *hello_msg->get_if<SessionHello>();
  // Without the member there is no list at all. This differs from an empty list, which the second
  // hello below must keep as a present but empty vector.
  EXPECT_FALSE(h.files);
  // An absent kex reads as false, though a null one is refused in MemberRules.
  EXPECT_FALSE(h.kex);
  EXPECT_FALSE(h.tier);
  // The line must come back byte for byte, so the absent files and tier and the false kex are not
  // written.
  EXPECT_EQ(*hello_msg->to_json(), hello(""));

  auto tiers = ControlMessage::decode_line(hello(R"(,"tier":"friend","files":[],"kex":true)"));
  ASSERT_TRUE(tiers);
  EXPECT_EQ(tiers->get_if<SessionHello>()->tier, TrustTier::Friend);
  // The line carries "files":[], so this must be a vector without entries and not an absent value.
  EXPECT_EQ(tiers->get_if<SessionHello>()->files, std::vector<NearbyFileDesc>{});
  EXPECT_TRUE(tiers->get_if<SessionHello>()->kex);

  auto ack = ControlMessage::decode_line(R"({"type":"probe-ack","sessionId":"s","ok":false})");
  ASSERT_TRUE(ack);
  // An absent proof becomes an empty text, not an optional without a value, so code that reads it
  // need not test for presence.
  EXPECT_EQ(ack->get_if<ProbeAck>()->ack_proof, "");

  auto offer = ControlMessage::decode_line(R"({"type":"transfer-offer","offerId":"o","fromAccount":"a","totalSize":1,"sealedPayload":"p"})");
  ASSERT_TRUE(offer);
  // Absent means not delegated; null would have been refused.
  EXPECT_FALSE(offer->get_if<TransferOffer>()->delegated);

  auto sw = ControlMessage::decode_line(path_switch(""));
  ASSERT_TRUE(sw);
  // An absent offers member becomes an empty list, while an absent caps stays without a value.
  EXPECT_TRUE(sw->get_if<PathSwitch>()->offers.empty());
  EXPECT_FALSE(sw->get_if<PathSwitch>()->caps);
  // The empty list is left out again when written, so the line matches its source and no
  // "offers":[] appears.
  EXPECT_EQ(*sw->to_json(), path_switch(""));

  // A caps advert with every optional member absent is written back with all seven as null.
  auto c = ControlMessage::decode_line(caps_line(R"(,"joinKeepsSta":true)"));
  ASSERT_TRUE(c);
  // The writer has its own member order: joinKeepsSta came last in the line that was read and is
  // written before awdl.
  EXPECT_EQ(*c->to_json(),
            R"({"type":"peer-wifi-caps","canHostAp":true,"canJoinAp":false,"joinNeedsPrompt":false,"hostKeepsSta":true,)"
            R"("joinKeepsSta":true,"awdl":false,"awdlToken":null,"hostApLane":null,"joinApLane":null,"awdlLane":null,)"
            R"("hostsDhcp":null,"canJoinStaticAddressing":null,"nativeGroup":null})");

  // Unknown members are dropped; the values of known ones stay.
  auto p = ControlMessage::decode_line(pause(R"(,"extra":{"a":[1]})"));
  ASSERT_TRUE(p);
  // Equal to a Pause built directly from the id, so the dropped member leaves no trace in the
  // message.
  EXPECT_EQ(*p, ControlMessage(Pause{std::string(kControlReaderSid)}));
}

}  // namespace
}  // namespace pn::control
