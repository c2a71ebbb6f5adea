/*
 * Keeps the seal floors as one record file in the storage backend. Loading and saving join the
 * same file name to the storage's directory, so a save is what the next load reads, and the record
 * description gives both directions their field names.
 */
#include "services/control/floor_file.hpp"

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

namespace pn::control {

namespace {

class FileFloors final : public SealFloorStore {
 public:
  explicit FileFloors(std::shared_ptr<StorageBackend> storage) : storage_(std::move(storage)) {}
  // Passes on only the value of the load result: unlike with save, the caller gets no error to
  // check.
  SealFloors load() override { return record::load_store_file<SealFloors>(storage_->join(kSealFloorsFile)).value; }
  Status save(const SealFloors& floors) override {
    const std::string text = record::write(floors);
    // The atomic write replaces the file as a whole, so a failure is returned and not retried
    // here.
    if (auto r = storage_->write_atomic(storage_->join(kSealFloorsFile), text); !r)
      return fail(ErrorKind::Io, "write control seal floors: {}", r.error().message());
    return {};
  }

 private:
  const std::shared_ptr<StorageBackend> storage_;
};

}  // namespace

std::shared_ptr<SealFloorStore> file_floor_store(std::shared_ptr<StorageBackend> storage) {
  return std::make_shared<FileFloors>(std::move(storage));
}

}  // namespace pn::control
