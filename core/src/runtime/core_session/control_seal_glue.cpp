#include "runtime/core_session/control_seal_glue.hpp"

#include "domain/record/record.hpp"
#include "domain/record/store_file.hpp"

namespace pn::record {
template <>
struct Describe<control::SealFloors> {
  static constexpr auto record =
      make_record<control::SealFloors>("SealFloors", defaulted("send_floor", &control::SealFloors::send_floor),
                                       defaulted("recv_floors", &control::SealFloors::recv_floors));
};
}  // namespace pn::record

namespace pn::core_session {

namespace {

class FileFloors final : public control::SealFloorStore {
 public:
  explicit FileFloors(std::shared_ptr<StorageBackend> storage) : storage_(std::move(storage)) {}

  control::SealFloors load() override {
    return record::load_store_file<control::SealFloors>(storage_->join(kSealFloorsFile)).value;
  }
  Status save(const control::SealFloors& floors) override {
    const std::string text = record::write(floors);
    if (auto r = storage_->write_atomic(storage_->join(kSealFloorsFile), text); !r)
      return fail(ErrorKind::Io, "write control seal floors: {}", r.error().message());
    return {};
  }

 private:
  std::shared_ptr<StorageBackend> storage_;
};

}  // namespace

void SealLanes::set_pairing_keys(std::shared_ptr<control::PairingKeySource> source) {
  *pairing_keys_.lock() = std::move(source);
}

std::shared_ptr<control::PairingKeySource> SealLanes::pairing_keys() { return *pairing_keys_.lock(); }

std::optional<control::PairingLaneKeys> SealLanes::pairing_record(std::string_view peer_id) {
  auto source = pairing_keys();
  return source ? source->pairing_record(peer_id) : std::nullopt;
}

std::optional<control::PairingLaneKeys> SealLanes::quick_share_record(std::string_view peer_id, Validity validity) {
  auto source = pairing_keys();
  return source ? source->quick_share_record(peer_id, validity) : std::nullopt;
}

std::optional<crypto::PublicKey32> SealLanes::own_ordering_value() {
  auto nearby = identity_->keystore()->nearby_identity();
  if (!nearby) return std::nullopt;
  return nearby->device_pub;
}

std::shared_ptr<control::SealFloorStore> seal_floor_store(std::shared_ptr<StorageBackend> storage) {
  return std::make_shared<FileFloors>(std::move(storage));
}

}  // namespace pn::core_session
