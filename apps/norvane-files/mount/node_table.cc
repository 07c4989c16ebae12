/*
 * Maps identifiers to inode numbers through a hash map, and numbers back to identifiers through
 * sorted runs of consecutive numbers searched by halving. Nodes the kernel holds sit in a separate
 * map with their lookup counts, so forgetting a node leaves its number assigned. New numbers come
 * from a counter that just goes up, and a second mark trails it to tell which ones takeNew has yet
 * to hand over.
 */
#include "mount/node_table.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace NorvaneFiles::mount {

NodeTable::NodeTable() {
  runs_.push_back(Run{kRootInode, {NSFileProviderRootContainerItemIdentifier}});
  inodes_.emplace(NSFileProviderRootContainerItemIdentifier.rawValue(), kRootInode);
  held_.emplace(kRootInode, Node{nullptr, 1, kRootInode, {}});
}

NodeTable::NodeTable(std::vector<std::pair<Inode, std::string>> stored, Inode floor) : NodeTable() {
  inodes_.reserve(stored.size() + 1);
  for (auto& [inode, identifier] : stored) {
    Run& last = runs_.back();
    // Needs `stored` in ascending order. After a run holding 5 and 6 the next expected number is
    // 7, so 9 opens a new run. That push may move the runs, hence the fresh back() below.
    if (inode != last.first + last.identifiers.size()) runs_.push_back(Run{inode, {}});
    inodes_.emplace(identifier, inode);
    runs_.back().identifiers.emplace_back(std::move(identifier));
  }
  // Stored numbers count as already taken, so takeNew does not return them again.
  next_ = taken_ = std::max(floor, runs_.back().first + runs_.back().identifiers.size());
}

// The pointer leads into a run's vector, so it may dangle once inodeFor adds an identifier.
const NSFileProviderItemIdentifier* NodeTable::find(Inode inode) const {
  auto after = std::upper_bound(runs_.begin(), runs_.end(), inode,
                                [](Inode number, const Run& run) { return number < run.first; });
  if (after == runs_.begin()) return nullptr;
  const Run& run = *std::prev(after);
  // With runs 5-6 and 9, number 7 lands on the first run at offset 2, past its two identifiers,
  // and is unknown.
  if (inode - run.first >= run.identifiers.size()) return nullptr;
  return &run.identifiers[inode - run.first];
}

std::vector<std::pair<Inode, std::string>> NodeTable::takeNew() {
  std::vector<std::pair<Inode, std::string>> given;
  for (; taken_ < next_; ++taken_) given.emplace_back(taken_, find(taken_)->rawValue());
  return given;
}

Inode NodeTable::inodeFor(const NSFileProviderItemIdentifier& identifier) {
  // next_ is used up only when the identifier is new; a known one keeps its number.
  auto [found, inserted] = inodes_.try_emplace(identifier.rawValue(), next_);
  if (!inserted) return found->second;
  Run& last = runs_.back();
  if (next_ != last.first + last.identifiers.size()) runs_.push_back(Run{next_, {}});
  runs_.back().identifiers.push_back(identifier);
  return next_++;
}

std::optional<Inode> NodeTable::numberOf(const NSFileProviderItemIdentifier& identifier) const {
  auto found = inodes_.find(identifier.rawValue());
  if (found == inodes_.end()) return std::nullopt;
  return found->second;
}

const NSFileProviderItemIdentifier& NodeTable::identifierOf(Inode inode) const {
  const NSFileProviderItemIdentifier* identifier = find(inode);
  if (!identifier) throw std::out_of_range("no inode " + std::to_string(inode));
  return *identifier;
}

void NodeTable::remember(Inode inode, ItemPointer item, Inode parent, std::string name) {
  Node& node = held_[inode];
  ++node.lookups;
  if (inode == kRootInode) return;  // the root has no entry of its own
  node.item = std::move(item);
  node.parent = parent;
  node.name = std::move(name);
}

void NodeTable::forget(Inode inode, std::uint64_t count) {
  auto found = held_.find(inode);
  if (found == held_.end() || inode == kRootInode) return;
  Node& node = found->second;
  // Clamped because the count is unsigned: dropping 5 of 2 lookups gives 0 instead of wrapping
  // round.
  node.lookups = count >= node.lookups ? 0 : node.lookups - count;
  if (node.lookups == 0) held_.erase(found);
}

const Node* NodeTable::held(Inode inode) const {
  auto found = held_.find(inode);
  return found == held_.end() ? nullptr : &found->second;
}

Node* NodeTable::held(Inode inode) {
  auto found = held_.find(inode);
  return found == held_.end() ? nullptr : &found->second;
}

}  // namespace NorvaneFiles::mount
