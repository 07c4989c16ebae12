/*
 * Keeps the newest changes in a deque that stores no positions: the last record sits at next_ - 1
 * and the others count back from it. Recording moves next_ on and, once the deque is full, floor_
 * too. Clients carry next_ away as an anchor and bring it back to get what came later.
 */
#include "change_journal.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

namespace NorvaneDaemon {

ChangeJournal::ChangeJournal(std::string instance, std::size_t capacity)
    : instance_(std::move(instance)), capacity_(capacity) {}

ChangeJournal::ChangeJournal(std::string instance, std::size_t capacity, std::uint64_t next,
                             std::vector<ChangeRecord> records)
    : instance_(std::move(instance)), capacity_(capacity), next_(next) {
  // With capacity 3 and five records ending before position 10, the first two are skipped and
  // floor_ becomes 7.
  std::size_t skip = records.size() > capacity_ ? records.size() - capacity_ : 0;
  records_.assign(std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(skip)),
                  std::make_move_iterator(records.end()));
  floor_ = next_ - records_.size();
}

std::vector<ChangeRecord> ChangeJournal::recordsFrom(std::uint64_t from) const {
  std::uint64_t first = std::max(from, floor_);
  if (first >= next_) return {};
  auto start = records_.end() - static_cast<std::ptrdiff_t>(next_ - first);
  return {start, records_.end()};
}

void ChangeJournal::record(std::string id, Change change) {
  records_.push_back({std::move(id), change});
  ++next_;
  if (records_.size() > capacity_) {
    records_.pop_front();
    floor_ = next_ - records_.size();
  }
}

std::string ChangeJournal::anchor() const { return formatAnchor({instance_, next_}); }

std::optional<std::vector<ChangeRecord>> ChangeJournal::since(std::string_view anchorText) const {
  std::optional<Anchor> anchor = parseAnchor(anchorText);
  // These bounds keep the subtraction below from wrapping; an anchor equal to next_ passes and
  // gives an empty list.
  if (!anchor || anchor->instance != instance_ || anchor->position < floor_ ||
      anchor->position > next_) {
    return std::nullopt;
  }
  std::size_t first = records_.size() - static_cast<std::size_t>(next_ - anchor->position);
  // Keep each item's last record only, at the place of that record.
  std::unordered_map<std::string_view, std::size_t> last;
  // Later indexes overwrite earlier ones. The keys view ids inside records_, which must not change
  // meanwhile.
  for (std::size_t i = first; i < records_.size(); ++i) last[records_[i].id] = i;
  std::vector<ChangeRecord> changes;
  for (std::size_t i = first; i < records_.size(); ++i) {
    if (last[records_[i].id] == i) changes.push_back(records_[i]);
  }
  return changes;
}

}  // namespace NorvaneDaemon
