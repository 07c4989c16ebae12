// The kernel's nodes: one inode number per item identifier, given on first sight, stable for the
// life of the mount's store and never reused (the root container is kRootInode). A run of the
// mount gives its numbers from a floor that no earlier run reached, so the numbers are runs of
// consecutive numbers, with gaps between runs; and for every node
// the kernel holds, its lookup count, its item and the entry (folder and name) it was last given
// under. A node is held from the first entry replied for it until forget brings its count to
// zero; the root is held for good. Not thread-safe: MountState guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mount/inode.h"
#include "platform/file_provider_item.h"

namespace NorvaneFiles::mount {

struct Node {
  ItemPointer item;  // null for the root until the extension gives one
  std::uint64_t lookups = 0;
  Inode parent = 0;  // where the kernel last saw it
  std::string name;
};

class NodeTable {
 public:
  NodeTable();
  // Goes on from the numbers given before (`stored`, by number), giving new ones from `floor`
  // (above every stored one).
  NodeTable(std::vector<std::pair<Inode, std::string>> stored, Inode floor);

  Inode inodeFor(const NSFileProviderItemIdentifier& identifier);
  // The number given to `identifier`, giving none.
  std::optional<Inode> numberOf(const NSFileProviderItemIdentifier& identifier) const;
  // REQUIRES: `inode` was given by inodeFor (or is the root).
  const NSFileProviderItemIdentifier& identifierOf(Inode inode) const;
  bool known(Inode inode) const { return find(inode) != nullptr; }
  // The number the next new identifier gets.
  Inode next() const { return next_; }
  // The numbers given since the last call (or since the table was made), with their identifiers.
  std::vector<std::pair<Inode, std::string>> takeNew();

  // The kernel received an entry for `inode`: one lookup more, and the item and place it saw.
  void remember(Inode inode, ItemPointer item, Inode parent, std::string name);
  // The kernel dropped `count` lookups. The node goes at zero, except the root.
  void forget(Inode inode, std::uint64_t count);

  // The node, while the kernel holds it.
  const Node* held(Inode inode) const;
  Node* held(Inode inode);
  std::size_t heldCount() const { return held_.size(); }
  const std::unordered_map<Inode, Node>& allHeld() const { return held_; }

 private:
  // Consecutive numbers from `first`.
  struct Run {
    Inode first;
    std::vector<NSFileProviderItemIdentifier> identifiers;
  };
  const NSFileProviderItemIdentifier* find(Inode inode) const;

  std::vector<Run> runs_;  // by first number; the last one is this run's
  std::unordered_map<std::string, Inode> inodes_;
  std::unordered_map<Inode, Node> held_;
  Inode next_ = kRootInode + 1;
  Inode taken_ = kRootInode + 1;  // numbers below it were given by takeNew or stored
};

}  // namespace NorvaneFiles::mount
