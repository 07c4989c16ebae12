#include "mount/node_table.h"

namespace NorvaneFiles::mount {

NodeTable::NodeTable() {
  identifiers_.push_back(NSFileProviderRootContainerItemIdentifier);
  inodes_.emplace(NSFileProviderRootContainerItemIdentifier.rawValue(), kRootInode);
  held_.emplace(kRootInode, Node{nullptr, 1, kRootInode, {}});
}

NodeTable::NodeTable(std::vector<std::string> stored) : NodeTable() {
  identifiers_.reserve(stored.size() + 1);
  inodes_.reserve(stored.size() + 1);
  for (std::string& identifier : stored) {
    inodes_.emplace(identifier, identifiers_.size() + 1);
    identifiers_.emplace_back(std::move(identifier));
  }
  taken_ = identifiers_.size();
}

std::vector<std::pair<Inode, std::string>> NodeTable::takeNew() {
  std::vector<std::pair<Inode, std::string>> given;
  for (; taken_ < identifiers_.size(); ++taken_) {
    given.emplace_back(taken_ + 1, identifiers_[taken_].rawValue());
  }
  return given;
}

Inode NodeTable::inodeFor(const NSFileProviderItemIdentifier& identifier) {
  auto [found, inserted] = inodes_.try_emplace(identifier.rawValue(), identifiers_.size() + 1);
  if (inserted) identifiers_.push_back(identifier);
  return found->second;
}

const NSFileProviderItemIdentifier& NodeTable::identifierOf(Inode inode) const {
  return identifiers_.at(inode - 1);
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
