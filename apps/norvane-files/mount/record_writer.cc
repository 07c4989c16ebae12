#include "mount/record_writer.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "mount/mount_log.h"
#include "mount/range_record.h"

namespace NorvaneFiles::mount {

void RecordWriter::queue(CachedItem& item) {
  ++pending_;
  ++item.persisting;
}

void RecordWriter::write(std::shared_ptr<CachedItem> item) {
  workers_.async([this, item = std::move(item)] {
    persist(item);
    std::lock_guard lock(locks_.state);
    --item->persisting;
    items_.settleIdle(item);
    if (--pending_ == 0) locks_.idle.notify_all();
  });
}

void RecordWriter::persist(const std::shared_ptr<CachedItem>& item) {
  std::shared_ptr<UniqueFd> data;
  RangeRecord record;
  std::uint64_t generation;
  std::optional<std::filesystem::path> pending;
  {
    std::lock_guard lock(locks_.state);
    data = item->data;
    generation = item->generation;
    pending = item->pendingRename;
    record = RangeRecord{item->identifier.rawValue(), item->size, item->present};
  }
  // Every range of the record was copied before the sync began, so the sync puts them all on
  // the disk before the record names them.
  if (data && sync_.syncData(data->get()) != 0) {
    mountLog().error("cannot sync the bytes of {}: {}", record.identifier, std::strerror(errno));
    return;
  }
  std::lock_guard disk(locks_.disk);
  {
    std::lock_guard lock(locks_.state);
    if (item->generation != generation) return;  // dropped since: the bytes are not current
    // Another staging file became the data since: the persistence of that one records it.
    if (item->data != data || item->pendingRename != pending) return;
  }
  try {
    if (pending) {
      // The synced staging file takes the data file's name before the record names its bytes.
      store_.adoptData(record.identifier, *pending);
      std::lock_guard lock(locks_.state);
      if (item->pendingRename == pending) item->pendingRename.reset();
    }
    store_.saveRecord(record);
  } catch (const std::exception& error) {
    // The bytes stay served for this run; the next one fetches them again.
    mountLog().error("cannot record the bytes of {}: {}", record.identifier, error.what());
  }
}

}  // namespace NorvaneFiles::mount
