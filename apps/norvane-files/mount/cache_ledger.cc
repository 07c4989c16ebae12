/*
 * Keeps one record per stem and a running sum of their allocated bytes, all behind one mutex. A
 * record's allocated figure changes only through replace, dropped and clear, which adjust the sum
 * in the same step, so allocated() needs no walk. While a record lives its open time only moves
 * forward: each call that learns one takes the later, so news from files, tree store and opens can
 * come in any order.
 */
#include "mount/cache_ledger.h"

#include <algorithm>
#include <tuple>

namespace NorvaneFiles::mount {

void CacheLedger::made(const std::string& stem, const std::string& identifier) {
  std::lock_guard lock(mutex_);
  Kept& kept = entries_[stem];
  // Fills in a missing identifier only, and leaves `filled` false so that found may still supply
  // the figures.
  if (kept.entry.identifier.empty()) kept.entry.identifier = identifier;
}

void CacheLedger::update(const std::string& stem, const std::string& identifier,
                         std::int64_t allocated, std::int64_t size, std::int64_t present) {
  std::lock_guard lock(mutex_);
  Kept& kept = entries_[stem];
  // Starts from a copy so that lastOpened, which the caller does not pass, survives the replace.
  Entry entry = kept.entry;
  entry.identifier = identifier;
  entry.allocated = allocated;
  entry.size = size;
  entry.present = present;
  replace(kept, entry);
  if (!kept.filled) {
    if (auto before = openedBefore_.find(identifier); before != openedBefore_.end()) {
      kept.entry.lastOpened = std::max(kept.entry.lastOpened, before->second);
    }
  }
  kept.filled = true;
}

void CacheLedger::found(const std::string& stem, const Entry& entry) {
  std::lock_guard lock(mutex_);
  Kept& kept = entries_[stem];
  if (kept.filled) return;
  // Worked out before replace, which overwrites the whole entry, open time included.
  double opened = std::max(kept.entry.lastOpened, entry.lastOpened);
  if (auto before = openedBefore_.find(entry.identifier); before != openedBefore_.end()) {
    opened = std::max(opened, before->second);
  }
  replace(kept, entry);
  kept.entry.lastOpened = opened;
  kept.filled = true;
}

void CacheLedger::opened(const std::string& stem, double at) {
  std::lock_guard lock(mutex_);
  // May create an entry without an identifier; oldestFirst skips it until one is known.
  Kept& kept = entries_[stem];
  kept.entry.lastOpened = std::max(kept.entry.lastOpened, at);
}

void CacheLedger::openedBefore(const std::unordered_map<std::string, double>& byIdentifier) {
  std::lock_guard lock(mutex_);
  // Kept whole, because entries filled in later look themselves up in it.
  openedBefore_ = byIdentifier;
  for (auto& [stem, kept] : entries_) {
    if (auto before = openedBefore_.find(kept.entry.identifier); before != openedBefore_.end()) {
      kept.entry.lastOpened = std::max(kept.entry.lastOpened, before->second);
    }
  }
}

void CacheLedger::dropped(const std::string& stem) {
  std::lock_guard lock(mutex_);
  auto at = entries_.find(stem);
  if (at == entries_.end()) return;
  allocated_ -= at->second.entry.allocated;
  entries_.erase(at);
}

void CacheLedger::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  allocated_ = 0;
}

void CacheLedger::replace(Kept& kept, const Entry& entry) {
  // Adds the difference, so it must run before the old entry is overwritten: with a total of 100,
  // an entry going from 30 to 50 gives 120.
  allocated_ += entry.allocated - kept.entry.allocated;
  kept.entry = entry;
}

std::int64_t CacheLedger::allocated() const {
  std::lock_guard lock(mutex_);
  return allocated_;
}

CacheLedger::Totals CacheLedger::totals() const {
  std::lock_guard lock(mutex_);
  Totals totals;
  for (const auto& [stem, kept] : entries_) {
    const Entry& entry = kept.entry;
    totals.allocated += entry.allocated;
    // An item of size 0 has nothing present and counts as neither materialized nor partial.
    if (entry.present > 0 && entry.present >= entry.size) {
      ++totals.materialized;
    } else if (entry.present > 0) {
      ++totals.partial;
    }
  }
  return totals;
}

std::optional<CacheLedger::Entry> CacheLedger::entry(const std::string& stem) const {
  std::lock_guard lock(mutex_);
  auto at = entries_.find(stem);
  if (at == entries_.end()) return std::nullopt;
  return at->second.entry;
}

std::vector<CacheLedger::Candidate> CacheLedger::oldestFirst() const {
  std::vector<std::tuple<double, std::string, std::string, std::int64_t>> order;
  {
    std::lock_guard lock(mutex_);
    order.reserve(entries_.size());
    for (const auto& [stem, kept] : entries_) {
      if (kept.entry.allocated <= 0 || kept.entry.identifier.empty()) continue;
      order.emplace_back(kept.entry.lastOpened, stem, kept.entry.identifier, kept.entry.allocated);
    }
  }
  // Sorts copies with the lock released; equal open times fall back to the stem, which keeps the
  // order repeatable.
  std::sort(order.begin(), order.end());
  std::vector<Candidate> candidates;
  candidates.reserve(order.size());
  for (auto& [at, stem, identifier, allocated] : order) {
    candidates.push_back(Candidate{std::move(stem), std::move(identifier), allocated});
  }
  return candidates;
}

}  // namespace NorvaneFiles::mount
