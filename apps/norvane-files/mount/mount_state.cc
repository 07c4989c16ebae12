/*
 * Keeps the mounted tree in memory under one lock: item numbers, loaded listings, pins and the
 * nodes the kernel holds. A load takes an epoch from beginLoad, gives its items to install with
 * that epoch, then calls endLoad; changes that apply or expire make meanwhile are logged, so that
 * install can replay them or refuse the load. What must be stored is queued through record with
 * the lock held, in the order it was made. Kernel notifications are returned to the caller, not
 * sent from here.
 */
#include "mount/mount_state.h"

#include <chrono>
#include <map>

#include "mount/mount_log.h"
#include "platform/clock.h"

namespace NorvaneFiles::mount {
namespace {

using Kind = KernelNotification::Kind;

// How many numbers the floor is kept ahead of the next number given: a run writes the floor
// again only every few hundred thousand numbers.
constexpr Inode kNumbersAhead = Inode{1} << 20;

}  // namespace

MountState::MountState(Owner owner, Date mounted, TreeStore* store)
    : owner_(owner),
      mounted_(mounted),
      store_(store),
      storedAnchor_(store ? store->contents().anchor : std::nullopt) {
  if (!store_) return;
  const TreeStore::Contents& contents = store_->contents();
  nodes_ = NodeTable(contents.inodes, contents.floor);
  // The numbers this run gives start above every number an earlier run may have shown, written
  // or not (a kill may have come before its write): the floor is raised now, before any is given.
  reserveNumbers(0);
  if (contents.root) nodes_.held(kRootInode)->item = contents.root;
  stored_ = contents.folders;
  pins_.load(contents.pins, contents.pinnedPlaces);
  writer_ = std::make_unique<TreeWriter>(*store_);
}

MountState::~MountState() = default;

// Must run before `coming` numbers are given. With next() at 1000 the floor is written as 1000 +
// 1048576 = 1049576, and is not written again until next() + coming reaches 1049576 - 524288 =
// 525288.
void MountState::reserveNumbers(std::size_t coming) {
  if (!store_ || nodes_.next() + coming + kNumbersAhead / 2 < reserved_) return;
  reserved_ = nodes_.next() + coming + kNumbersAhead;
  try {
    store_->reserve(reserved_);
  } catch (const std::exception& error) {
    mountLog().error("cannot write the tree store: {}", error.what());
  }
}

// Called with mutex_ held. Numbers newly given and access times gathered since the last change go
// out with this one.
void MountState::record(TreeChange change) {
  if (!writer_) return;
  change.inodes = nodes_.takeNew();
  change.accessed.reserve(accessed_.size());
  for (const auto& [inode, at] : accessed_)
    change.accessed.emplace_back(inode, secondsSince1970(at));
  accessed_.clear();
  writer_->enqueue(std::move(change));
}

// Nothing when the folder is not stored, false when its stored listing is current, true when that
// listing is stale.
std::optional<bool> MountState::storedStale(Inode folder) const {
  std::lock_guard lock(mutex_);
  auto found = stored_.find(folder);
  if (found == stored_.end()) return std::nullopt;
  return found->second;
}

// Must be called without mutex_: storedStale takes it, and the wait and the read below would hold
// up everyone else.
std::optional<std::vector<ItemPointer>> MountState::storedListing(Inode folder) {
  if (!writer_ || !storedStale(folder)) return std::nullopt;
  // Every change made before the load began is in the store once this is written; those made
  // after are replayed by install.
  if (!writer_->waitWritten(writer_->lastQueued())) return std::nullopt;
  try {
    return store_->listing(folder);
  } catch (const std::exception& error) {
    mountLog().error("cannot read the stored listing of folder {}: {}", folder, error.what());
    return std::nullopt;
  }
}

std::optional<NSFileProviderSyncAnchor> MountState::storedAnchor() const { return storedAnchor_; }

// The anchor is queued behind the changes already made, so a change set must be applied before its
// anchor is given here.
void MountState::currentAt(const NSFileProviderSyncAnchor& anchor) {
  std::lock_guard lock(mutex_);
  TreeChange change;
  change.anchor = anchor;
  record(std::move(change));
}

// Queues nothing by itself: the time waits for the next record(), and a second opening before then
// replaces the first.
void MountState::accessed(Inode inode) {
  if (!writer_) return;
  Date at = now();  // outside the lock: the clock may be a test's
  std::lock_guard lock(mutex_);
  accessed_[inode] = at;
}

bool MountState::waitForStore() { return !writer_ || writer_->waitWritten(writer_->lastQueued()); }

Pin MountState::pinOf(Inode inode) const {
  std::lock_guard lock(mutex_);
  return pins_.of(inode);
}

bool MountState::pinned(const NSFileProviderItemIdentifier& item) const {
  std::lock_guard lock(mutex_);
  auto inode = nodes_.numberOf(item);
  return inode && pins_.of(*inode) != Pin::none;
}

// Changes the pin in memory and, with a store, gives true only once it is written. A pin already
// as asked queues nothing but still waits for what is queued.
bool MountState::setPin(Inode inode, bool pinned) {
  bool changed;
  {
    std::lock_guard lock(mutex_);
    changed = pinned ? pins_.pin(inode) : pins_.unpin(inode);
    if (changed && writer_) {
      TreeChange change;
      (pinned ? change.pinned : change.unpinned).push_back(inode);
      record(std::move(change));
    }
  }
  if (waitForStore()) return true;
  if (changed) {
    // Undone only when this call made the change, so a pin that stood before a failed call still
    // stands.
    std::lock_guard lock(mutex_);
    pinned ? pins_.unpin(inode) : pins_.pin(inode);
  }
  return false;
}

std::vector<Inode> MountState::pinnedItems() const {
  std::lock_guard lock(mutex_);
  return {pins_.direct().begin(), pins_.direct().end()};
}

std::optional<Inode> MountState::folderHolding(Inode inode) const {
  std::lock_guard lock(mutex_);
  return pins_.folderOf(inode);
}

std::optional<NSFileProviderItemIdentifier> MountState::identifierOf(Inode inode) const {
  std::lock_guard lock(mutex_);
  if (!nodes_.known(inode)) return std::nullopt;
  return nodes_.identifierOf(inode);
}

std::shared_ptr<const Listing> MountState::listing(Inode folder) const {
  std::lock_guard lock(mutex_);
  return listings_.find(folder);
}

std::uint64_t MountState::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

std::uint64_t MountState::beginLoad() {
  std::lock_guard lock(mutex_);
  loading_.insert(epoch_);
  return epoch_;
}

// Must come after install: once the epoch is gone, the changes install needs may be dropped from
// the log.
void MountState::endLoad(std::uint64_t since) {
  std::lock_guard lock(mutex_);
  if (auto found = loading_.find(since); found != loading_.end()) loading_.erase(found);
  logChange({});
}

// Keeps only the changes that some load under way may still need. With loads begun at epochs 3 and
// 5 and changes 4, 5 and 6 logged, all stay; once the first load ends, 4 and 5 go and 6 stays.
void MountState::logChange(AppliedChange change) {
  if (change.epoch != 0 && !loading_.empty()) changeLog_.push_back(std::move(change));
  if (loading_.empty()) return changeLog_.clear();
  std::uint64_t oldestNeeded = *loading_.begin();
  std::erase_if(changeLog_, [&](const AppliedChange& c) { return c.epoch <= oldestNeeded; });
}

// Brings a load's items up to the present, oldest change first; false when the folder itself was
// deleted. Items A, B, C with B deleted, C moved away and D new here become A, null, null, D, and
// in the end A, D.
bool MountState::replayChanges(Inode folder, std::uint64_t since,
                               std::vector<ItemPointer>& items) const {
  const NSFileProviderItemIdentifier& self = nodes_.identifierOf(folder);
  std::unordered_map<std::string, std::size_t> positions;
  for (std::size_t index = 0; index < items.size(); ++index) {
    positions.emplace(items[index]->itemIdentifier().rawValue(), index);
  }
  auto remove = [&](const std::string& identifier) {
    if (auto found = positions.find(identifier); found != positions.end()) {
      // Emptied rather than erased, so that the indexes in `positions` stay right.
      items[found->second] = nullptr;
      positions.erase(found);
    }
  };
  for (const AppliedChange& change : changeLog_) {
    if (change.epoch <= since) continue;
    for (const NSFileProviderItemIdentifier& identifier : change.deleted) {
      if (identifier == self) return false;
      remove(identifier.rawValue());
    }
    for (const ItemPointer& item : change.updated) {
      std::string identifier = item->itemIdentifier().rawValue();
      if (item->parentItemIdentifier() != self) {
        remove(identifier);  // moved elsewhere, or never here
      } else if (auto found = positions.find(identifier); found != positions.end()) {
        items[found->second] = item;
      } else {
        positions.emplace(std::move(identifier), items.size());
        items.push_back(item);
      }
    }
  }
  std::erase(items, nullptr);
  return true;
}

// Null means the items cannot be brought up to date. Call it between beginLoad and endLoad, or the
// log may lack changes needed here.
std::shared_ptr<const Listing> MountState::install(Inode folder, std::vector<ItemPointer> items,
                                                   std::uint64_t since, bool fromStore) {
  std::lock_guard lock(mutex_);
  bool keep = true;
  if (since != epoch_) {
    // Every change since then must be in the log (the load began with beginLoad), and none may
    // be an expiry.
    std::size_t logged = 0;
    for (const AppliedChange& change : changeLog_) {
      if (change.epoch <= since) continue;
      // An expiry names no items, so there is nothing to replay.
      if (change.expired) return nullptr;
      ++logged;
    }
    // Each epoch after `since` needs one entry: from 4 to 7 there must be three, and fewer means
    // that some change was not logged.
    if (logged != epoch_ - since) return nullptr;
    keep = replayChanges(folder, since, items);
  }
  reserveNumbers(items.size());
  auto listing = build(std::move(items));
  if (!keep) return listing;
  std::map<Inode, FolderEdit> moves;
  for (const Entry& entry : listing->entries()) {
    pins_.place(entry.inode, folder);
    auto elsewhere = listings_.folderOf(entry.inode);
    // An item already listed in another folder is taken out there, so that it is not shown twice.
    if (elsewhere && *elsewhere != folder) moves[*elsewhere].removed.insert(entry.inode);
    if (Node* node = nodes_.held(entry.inode)) node->item = entry.item;
  }
  std::vector<KernelNotification> unused;  // the kernel learns of moves from the poller
  for (const auto& [other, edit] : moves) rebuild(other, edit, unused);
  listings_.put(folder, listing);
  // A listing read from the store is already there, and its stale mark must stand until the
  // daemon's listing replaces it.
  if (writer_ && !fromStore) {
    TreeChange change;
    // The entries shown; an item left out (a name no file can have) comes back, if ever, with
    // the change that gives it another.
    TreeChange::Listing stored{folder, {}};
    stored.items.reserve(listing->entries().size());
    for (const Entry& entry : listing->entries()) stored.items.push_back({entry.inode, entry.item});
    change.listings.push_back(std::move(stored));
    record(std::move(change));
    stored_[folder] = false;
  }
  return listing;
}

// The caller read `listing` without the lock, so the folder may have changed since. In a newer
// listing the entry is found by number and must still have its name, else nothing is entered.
std::optional<struct stat> MountState::enter(Inode parent, const Listing& listing,
                                             const Entry& entry) {
  std::lock_guard lock(mutex_);
  auto current = listings_.find(parent);
  if (!current) return std::nullopt;
  const Entry* now = current.get() == &listing ? &entry : current->findInode(entry.inode);
  if (!now || now->name != entry.name) return std::nullopt;
  return enterLocked(parent, *now);
}

std::optional<MountState::Found> MountState::lookup(Inode parent, std::string_view name,
                                                    const Listing& loaded) {
  std::lock_guard lock(mutex_);
  auto current = listings_.find(parent);
  // `loaded` serves when no listing of the folder is kept, so a lookup that waited for a load
  // still gets its answer.
  const Entry* entry = (current ? *current : loaded).find(name);
  if (!entry) return std::nullopt;
  return Found{entry->inode, enterLocked(parent, *entry)};
}

// Called with mutex_ held. The kernel counts each entry it is given, and forget later takes that
// count back.
struct stat MountState::enterLocked(Inode parent, const Entry& entry) {
  nodes_.remember(entry.inode, entry.item, parent, entry.name);
  return attributesFor(entry.inode, entry.item.get(), owner_, mounted_,
                       listingChanged(entry.inode));
}

std::optional<struct stat> MountState::attributes(Inode inode) const {
  std::lock_guard lock(mutex_);
  const Node* node = nodes_.held(inode);
  if (!node) return std::nullopt;
  return attributesFor(inode, node->item.get(), owner_, mounted_, listingChanged(inode));
}

// Gives the identifier only when this call let go of the kernel's last hold on the node; the
// number keeps its identifier after the node is gone.
std::optional<NSFileProviderItemIdentifier> MountState::forget(Inode inode, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  if (!nodes_.held(inode)) return std::nullopt;
  nodes_.forget(inode, count);
  if (nodes_.held(inode)) return std::nullopt;
  return nodes_.identifierOf(inode);
}

// Climbs to the root gathering names, child first, and joins them backwards: c.txt, b, a give
// a/b/c.txt. The root's path is empty; a folder without a known place gives nothing.
std::optional<std::string> MountState::pathOf(Inode inode) const {
  std::lock_guard lock(mutex_);
  // Deeper than any path the kernel can name: a loop in what is kept ends the walk.
  constexpr std::size_t kDeepest = 4096;
  std::vector<std::string> names;
  while (inode != kRootInode) {
    auto place = placeOf(inode);
    if (!place || names.size() >= kDeepest) return std::nullopt;
    names.push_back(std::move(place->name));
    inode = place->parent;
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (!path.empty()) path += '/';
    path += *name;
  }
  return path;
}

Inode MountState::parentOf(Inode folder) const {
  std::lock_guard lock(mutex_);
  const Node* node = nodes_.held(folder);
  return node && node->parent != 0 ? node->parent : kRootInode;
}

std::size_t MountState::nodeCount() const {
  std::lock_guard lock(mutex_);
  return nodes_.heldCount();
}

// Edits are gathered by folder first, so each listing is rebuilt once however many of its items
// changed. Places noted before the rebuild are then compared with those after it, to tell the
// kernel which names to drop.
std::vector<KernelNotification> MountState::apply(
    const std::vector<ItemPointer>& updated,
    const std::vector<NSFileProviderItemIdentifier>& deleted) {
  std::vector<KernelNotification> notes;
  std::lock_guard lock(mutex_);
  if (updated.empty() && deleted.empty()) return notes;
  ++epoch_;
  logChange({epoch_, updated, deleted});
  reserveNumbers(2 * updated.size() + deleted.size());  // an item and its parent each
  TreeChange change;
  std::map<Inode, FolderEdit> edits;
  std::vector<std::pair<Inode, std::optional<Place>>> moved;
  for (const ItemPointer& item : updated) {
    Inode inode = nodes_.inodeFor(item->itemIdentifier());
    if (inode == kRootInode) {
      nodes_.held(kRootInode)->item = item;
      change.root = item;
      notes.push_back({Kind::attributes, kRootInode, 0, {}});
      continue;
    }
    Inode parent = nodes_.inodeFor(item->parentItemIdentifier());
    pins_.place(inode, parent);
    change.updated.push_back({inode, parent, item});
    moved.emplace_back(inode, placeOf(inode));
    auto folder = listings_.folderOf(inode);
    if (folder && *folder != parent) edits[*folder].removed.insert(inode);
    if (listings_.find(parent)) {
      edits[parent].upserted.push_back(item);
    } else if (nodes_.held(parent)) {
      // Not listed, so the kernel holds no entry there but perhaps a negative one.
      notes.push_back({Kind::entry, 0, parent, item->filename()});
    }
    if (Node* node = nodes_.held(inode)) {
      node->item = item;
      // A changed file loses its cached pages; a folder needs only new attributes, as
      // folderChanged tells of its entries.
      notes.push_back({isFolder(*item) ? Kind::attributes : Kind::contents, inode, 0, {}});
    }
  }
  std::vector<std::pair<Inode, Place>> gone;
  for (const NSFileProviderItemIdentifier& identifier : deleted) {
    Inode inode = nodes_.inodeFor(identifier);
    if (inode == kRootInode) continue;  // the mount point itself stays
    change.deleted.push_back(inode);
    stored_.erase(inode);
    pins_.remove(inode);
    if (auto place = placeOf(inode)) gone.emplace_back(inode, *place);
    if (auto folder = listings_.folderOf(inode)) edits[*folder].removed.insert(inode);
    // Drops the deleted folder's own listing; rebuild then passes over edits meant for it.
    listings_.drop(inode);
    changed_.erase(inode);
    reportedNames_.erase(identifier.rawValue());
  }
  for (const auto& [folder, edit] : edits) rebuild(folder, edit, notes);
  for (const auto& [inode, before] : moved) {
    // Only listings are asked here: placeOf would fall back on the node's old place and hide a
    // move into a folder not listed.
    auto after = listedPlaceOf(inode);
    Node* node = nodes_.held(inode);
    if (node && node->item) {
      // Where the kernel will find it from now on, whether or not the new folder is listed.
      node->parent = nodes_.inodeFor(node->item->parentItemIdentifier());
      node->name = after ? after->name : node->item->filename();
    }
    if (before == after) continue;
    // A rename from a.txt to b.txt in a listed folder tells of both names: the kernel may remember
    // b.txt as missing.
    if (before) notifyEntry(*before, notes);
    if (after) notifyEntry(*after, notes);
  }
  for (const auto& [inode, place] : gone) {
    if (nodes_.held(place.parent))
      notes.push_back({Kind::deletion, inode, place.parent, place.name});
  }
  // Queued last, so that the numbers given above, also by the rebuilds, go with the change.
  record(std::move(change));
  return notes;
}

// Drops all kept listings and the kernel's caches, since what changed is not known; numbers, nodes
// and pins stay.
std::vector<KernelNotification> MountState::expire() {
  std::vector<KernelNotification> notes;
  std::lock_guard lock(mutex_);
  ++epoch_;
  // Makes install refuse the loads already under way.
  logChange({epoch_, {}, {}, true});
  if (writer_) {
    TreeChange change;
    change.stale = true;
    record(std::move(change));
    for (auto& [folder, stale] : stored_) stale = true;
  }
  for (const auto& [folder, listing] : listings_.all()) changed_[folder] = now();
  listings_.clear();
  for (const auto& [inode, node] : nodes_.allHeld()) {
    if (inode != kRootInode) notifyEntry(Place{node.parent, node.name}, notes);
    // A folder's data is its cached readdir pages; a file's, its page cache.
    notes.push_back({Kind::contents, inode, 0, {}});
  }
  return notes;
}

std::optional<MountState::Place> MountState::listedPlaceOf(Inode inode) const {
  if (auto folder = listings_.folderOf(inode)) {
    if (const Entry* entry = listings_.find(*folder)->findInode(inode)) {
      return Place{*folder, entry->name};
    }
  }
  return std::nullopt;
}

std::optional<MountState::Place> MountState::placeOf(Inode inode) const {
  if (auto listed = listedPlaceOf(inode)) return listed;
  if (const Node* node = nodes_.held(inode); node && node->parent != 0) {
    return Place{node->parent, node->name};
  }
  return std::nullopt;
}

// Makes a new listing from the old: [A, B] with B removed and A and C upserted becomes [new A, C].
// A folder whose listing is not kept is left alone.
void MountState::rebuild(Inode folder, const FolderEdit& edit,
                         std::vector<KernelNotification>& notes) {
  auto old = listings_.find(folder);
  if (!old) return;
  std::vector<ItemPointer> items;
  items.reserve(old->items().size() + edit.upserted.size());
  std::unordered_map<std::string, std::size_t> positions;
  for (const ItemPointer& item : old->items()) {
    if (edit.removed.contains(nodes_.inodeFor(item->itemIdentifier()))) continue;
    positions.emplace(item->itemIdentifier().rawValue(), items.size());
    items.push_back(item);
  }
  for (const ItemPointer& item : edit.upserted) {
    auto [position, added] = positions.try_emplace(item->itemIdentifier().rawValue(), items.size());
    if (added) {
      items.push_back(item);
    } else {
      items[position->second] = item;
    }
  }
  listings_.put(folder, build(std::move(items)));
  folderChanged(folder, notes);
}

// Called with mutex_ held, since both callbacks change guarded state.
std::shared_ptr<const Listing> MountState::build(std::vector<ItemPointer> items) {
  return Listing::build(
      std::move(items),
      [this](const NSFileProviderItemIdentifier& identifier) {
        return nodes_.inodeFor(identifier);
      },
      [this](const NSFileProviderItem& item, std::string_view name) {
        auto [reported, first] = reportedNames_.try_emplace(item.itemIdentifier().rawValue(), name);
        // Each rebuild meets a left-out item again, so it is logged only when new or renamed.
        if (!first && reported->second == name) return;
        reported->second = name;
        mountLog().error("left out of its folder: item {} named \"{}\"",
                         item.itemIdentifier().rawValue(), name);
      });
}

void MountState::folderChanged(Inode folder, std::vector<KernelNotification>& notes) {
  changed_[folder] = now();
  if (nodes_.held(folder)) notes.push_back({Kind::contents, folder, 0, {}});
}

void MountState::notifyEntry(const Place& place, std::vector<KernelNotification>& notes) const {
  // With no hold on the folder, the kernel can have no entry cached under it.
  if (nodes_.held(place.parent)) notes.push_back({Kind::entry, 0, place.parent, place.name});
}

std::optional<Date> MountState::listingChanged(Inode folder) const {
  auto found = changed_.find(folder);
  if (found == changed_.end()) return std::nullopt;
  return found->second;
}

}  // namespace NorvaneFiles::mount
