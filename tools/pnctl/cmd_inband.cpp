// Subcommands over the in-band transfer engine: the per-file key, a
// receive session driven line by line (prepare, upload, progress,
// finalize), and the sizes a resume state opens with.
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/record/record.hpp"
#include "hex_args.hpp"
#include "transfer/block_ingest.hpp"
#include "transfer/inband_engine.hpp"
#include "transfer/resume_state.hpp"

namespace {

struct InbandOp {
  std::string op;
  std::optional<pn::transfer::PrepareUploadBody> body;
  std::optional<std::string> file_id;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> frames;  // path of a file holding the frames
};

nlohmann::ordered_json progress_json(const pn::transfer::BlockProgress& p) {
  return {{"written", p.written}, {"wire", p.wire}, {"committed", p.committed}, {"block_size", p.block_size}};
}

nlohmann::ordered_json run_op(pn::transfer::InbandEngine& engine, const InbandOp& op) {
  using nlohmann::ordered_json;
  ordered_json out{{"op", op.op}};
  auto file_id = [&]() -> std::optional<pn::FileId16> {
    if (!op.file_id) return std::nullopt;
    return pn::encoding::from_hex_array<16>(*op.file_id);
  };
  if (op.op == "prepare" && op.body) {
    auto r = engine.prepare(*op.body);
    out["ok"] = r.has_value();
    if (r) {
      out["tokens"] = ordered_json::object();
      for (const auto& [k, v] : *r) out["tokens"][k] = v;
    } else {
      out["error"] = r.error();
    }
  } else if (op.op == "upload" && file_id() && op.frames) {
    std::ifstream in(*op.frames, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = engine.upload({*file_id(), op.offset.value_or(0), {}, bytes});
    out["ok"] = r.answer.has_value();
    if (!r.answer) out["error"] = r.answer.error();
    out["progress"] = ordered_json::array();
    for (const auto& p : r.progress) out["progress"].push_back(progress_json(p));
  } else if (op.op == "progress" && file_id()) {
    auto p = engine.file_progress(*file_id());
    out["progress"] = p ? progress_json(*p) : ordered_json(nullptr);
  } else if (op.op == "finalize" && file_id()) {
    auto r = engine.finalize_file(*file_id());
    out["ok"] = r.has_value();
    if (r)
      out["path"] = r->string();
    else
      out["error"] = r.error().message();
  } else if (op.op == "stream-begin" && file_id()) {
    auto r = engine.stream_begin({*file_id(), op.offset.value_or(0), {}});
    out["ok"] = r.has_value();
    if (!r) out["error"] = r.error();
  } else {
    out["ok"] = false;
    out["error"] = "bad op line";
  }
  return out;
}

}  // namespace

namespace pn::record {
template <>
struct Describe<InbandOp> {
  static constexpr auto record = make_record<InbandOp>(
      "InbandOp", required("op", &InbandOp::op), optional("body", &InbandOp::body),
      optional("file_id", &InbandOp::file_id), optional("offset", &InbandOp::offset),
      optional("frames", &InbandOp::frames));
};
}  // namespace pn::record

PNCTL_COMMAND(cmd_file_key, "inband-file-key", "<transfer-key-hex> <file-id-hex> : the per-file block key") {
  if (args.size() != 2) return pnctl::usage_error("inband-file-key takes a transfer key and a file id");
  auto key = pnctl::hex_arg_n<32>(args[0]);
  auto id = pnctl::hex_arg_n<16>(args[1]);
  if (!key || !id) return pnctl::usage_error("the key is 32 bytes of hex, the file id 16");
  auto k = pn::transfer::inband_engine::derive_file_key(*key, *id);
  fmt::print("{}\n", pn::encoding::to_hex(k.span()));
  return 0;
}

PNCTL_COMMAND(cmd_inband_run, "inband-run",
              "<partial-dir> <session-id-hex> <transfer-key-hex> : one JSON op per stdin line "
              "(prepare {body}, upload {file_id, offset, frames: path}, progress, finalize, stream-begin), "
              "one JSON answer line each") {
  if (args.size() != 3) return pnctl::usage_error("inband-run takes a partial dir, a session id and a transfer key");
  auto session = pnctl::hex_arg_n<16>(args[1]);
  auto key = pnctl::hex_arg_n<32>(args[2]);
  if (!session || !key) return pnctl::usage_error("the session id is 16 bytes of hex, the key 32");
  pn::transfer::InbandEngine::Options o;
  o.partial_dir = args[0];
  o.session_id = *session;
  o.transfer_key = pn::crypto::SecretKey32(*key);
  auto engine = pn::transfer::InbandEngine::create(std::move(o));
  if (!engine) {
    fmt::print(stderr, "{}\n", engine.error().display());
    return 1;
  }
  for (const auto& line : pnctl::stdin_lines()) {
    if (line.empty()) continue;
    auto op = pn::record::read<InbandOp>(line);
    if (!op) return pnctl::usage_error("bad op line: {}", op.error().display());
    fmt::print("{}\n", run_op(**engine, *op).dump());
    std::fflush(stdout);
  }
  return 0;
}

PNCTL_COMMAND(cmd_resume_open, "resume-open",
              "<partial-path> <block-size> <committed> <block-count> : the sizes a resume state opens with") {
  if (args.size() != 4) return pnctl::usage_error("resume-open takes a path, a block size, a count and a total");
  auto bs = pnctl::int_arg<std::uint32_t>(args[1]);
  auto c = pnctl::int_arg<std::uint64_t>(args[2]);
  auto n = pnctl::int_arg<std::uint64_t>(args[3]);
  if (!bs || !c || !n || *n > 1'048'576) return pnctl::usage_error("block size, count and total are integers");
  pn::transfer::block_resume::ResumeSetup s;
  s.block_hashes.assign(*n, pn::crypto::Digest32{});
  s.partial_path = args[0];
  s.already_committed = *c;
  s.block_size = *bs;
  auto state = pn::transfer::block_resume::ResumeState::create(std::move(s));
  if (!state) {
    fmt::print(stderr, "{}\n", state.error().display());
    return 1;
  }
  nlohmann::ordered_json out{{"plaintext_sizes", std::vector<std::uint64_t>(state->plaintext_sizes().begin(),
                                                                           state->plaintext_sizes().end())},
                             {"frame_sizes", std::vector<std::uint64_t>(state->frame_sizes().begin(),
                                                                       state->frame_sizes().end())},
                             {"written", state->written()},
                             {"wire", state->wire()},
                             {"committed", state->committed()}};
  fmt::print("{}\n", out.dump());
  return 0;
}

namespace {

struct IngestSetup {
  std::string partial;
  std::string session;
  std::string file_id;
  std::string key;
  std::string sha256;
  std::vector<std::string> block_hashes;
  std::uint64_t committed = 0;
  std::uint32_t block_size = 0;
};

struct IngestOp {
  std::string op;  // "block", "blocks", "running-hash", "finalize"
  std::uint64_t index = 0;
  std::string frames;  // path
  bool last = false;
};

std::vector<std::uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

namespace pn::record {
template <>
struct Describe<IngestSetup> {
  using S = IngestSetup;
  static constexpr auto record = make_record<S>(
      "IngestSetup", required("partial", &S::partial), required("session", &S::session),
      required("file_id", &S::file_id), required("key", &S::key), required("sha256", &S::sha256),
      required("block_hashes", &S::block_hashes), defaulted("committed", &S::committed),
      defaulted("block_size", &S::block_size));
};
template <>
struct Describe<IngestOp> {
  static constexpr auto record =
      make_record<IngestOp>("IngestOp", required("op", &IngestOp::op), defaulted("index", &IngestOp::index),
                            defaulted("frames", &IngestOp::frames), defaulted("last", &IngestOp::last));
};
}  // namespace pn::record

PNCTL_COMMAND(cmd_block_ingest, "block-ingest",
              ": stdin: a setup line {partial, session, file_id, key, sha256, block_hashes, committed, block_size}, "
              "then ops {op: block|blocks|running-hash|finalize, index, frames: path, last}; one answer line each") {
  auto lines = pnctl::stdin_lines();
  if (lines.empty()) return pnctl::usage_error("block-ingest reads a setup line first");
  auto setup = pn::record::read<IngestSetup>(lines.front());
  if (!setup) return pnctl::usage_error("bad setup line: {}", setup.error().display());
  pn::transfer::block_resume::ResumeSetup s;
  auto session = pn::encoding::from_hex_array<16>(setup->session);
  auto file = pn::encoding::from_hex_array<16>(setup->file_id);
  auto key = pn::encoding::from_hex_array<32>(setup->key);
  auto sha = pn::encoding::from_hex_array<32>(setup->sha256);
  if (!session || !file || !key || !sha) return pnctl::usage_error("bad hex in the setup line");
  for (const auto& h : setup->block_hashes) {
    auto b = pn::encoding::from_hex_array<32>(h);
    if (!b) return pnctl::usage_error("bad block hash {}", h);
    s.block_hashes.push_back(*b);
  }
  s.partial_path = setup->partial;
  s.session_context = *session;
  s.file_id = *file;
  s.transfer_key = pn::crypto::SecretKey32(*key);
  s.expected_sha256 = *sha;
  s.already_committed = setup->committed;
  s.block_size = setup->block_size;
  auto state = pn::transfer::block_resume::ResumeState::create(std::move(s));
  if (!state) {
    fmt::print(stderr, "{}\n", state.error().display());
    return 1;
  }
  using nlohmann::ordered_json;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    auto op = pn::record::read<IngestOp>(lines[i]);
    if (!op) return pnctl::usage_error("bad op line: {}", op.error().display());
    ordered_json out{{"op", op->op}};
    auto put_status = [&](const pn::Status& r) {
      out["ok"] = r.has_value();
      if (!r) {
        out["kind"] = std::string(r.error().kind_name());
        out["error"] = r.error().message();
      }
    };
    if (op->op == "block") {
      const auto frame = slurp(op->frames);
      put_status(pn::transfer::inband_engine::ingest_sealed_block(*state, op->index, frame, op->last));
    } else if (op->op == "blocks") {
      const auto frames = slurp(op->frames);
      auto r = pn::transfer::inband_engine::ingest_blocks(*state, op->index, frames);
      static constexpr const char* kKinds[] = {"done", "truncated-header", "truncated-body", "rejected", "failed"};
      out["outcome"] = kKinds[static_cast<int>(r.kind)];
      if (!r.message.empty()) out["error"] = r.message;
      out["progress"] = ordered_json::array();
      for (const auto& p : r.progress) out["progress"].push_back(progress_json(p));
    } else if (op->op == "running-hash") {
      put_status(state->rebuild_running_hash());
    } else if (op->op == "finalize") {
      put_status(pn::transfer::block_resume::finalize_partial_file(*state));
    } else {
      return pnctl::usage_error("unknown op {}", op->op);
    }
    out["state"] = progress_json(state->progress());
    fmt::print("{}\n", out.dump());
    std::fflush(stdout);
  }
  return 0;
}
