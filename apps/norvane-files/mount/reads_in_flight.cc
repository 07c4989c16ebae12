#include "mount/reads_in_flight.h"

namespace NorvaneFiles::mount {

void ReadsInFlight::onReleased(std::function<void(Inode)> released) {
  std::lock_guard lock(mutex_);
  released_ = std::move(released);
}

void ReadsInFlight::begin(Inode inode) {
  std::lock_guard lock(mutex_);
  ++nodes_[inode].reads;
}

void ReadsInFlight::end(Inode inode, Clock::time_point now) {
  std::function<void(Inode)> released;
  {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(inode);
    if (found == nodes_.end()) return;
    Node& node = found->second;
    --node.reads;
    // Let go when the last read is answered, or, with reads still coming, once held long
    // enough: then it is sent and waits for those in flight.
    if (node.held && !node.released && (node.reads == 0 || now - node.heldSince >= kLongestHold)) {
      node.released = true;
      released = released_;
    }
    if (node.reads == 0) nodes_.erase(found);
  }
  if (released) released(inode);
}

bool ReadsInFlight::holdBack(Inode inode, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = nodes_.find(inode);
  if (found == nodes_.end()) return false;
  Node& node = found->second;
  if (!node.held) {
    node.held = true;
    node.heldSince = now;
    return true;
  }
  return now - node.heldSince < kLongestHold;
}

}  // namespace NorvaneFiles::mount
