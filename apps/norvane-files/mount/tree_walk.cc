/*
 * Turns the loader's callback answers into plain blocking calls, and on them builds a
 * breadth-first walk that gathers files into a caller's Found. The top item is classified first,
 * then folders are taken from a queue one at a time. Cancelling shares a flag and the current
 * wait's id with the walking thread, under one mutex.
 */
#include "mount/tree_walk.h"

#include <cerrno>
#include <condition_variable>
#include <deque>

#include "mount/attributes.h"

namespace NorvaneFiles::mount {

std::int64_t shownSize(const NSFileProviderItem& item) {
  std::int64_t size = 0;
  if (item.respondsTo(ItemMember::documentSize)) size = item.documentSize().value_or(0);
  return size < 0 ? 0 : size;
}

TreeWalk::TreeWalk(MountState& state, ListingLoader& loader) : state_(state), loader_(loader) {}

void TreeWalk::cancel() {
  // The id is copied under the lock but used after it, so the mutex is not held during the call
  // into the loader; 0 means no wait is under way. Nothing resets cancelled_, so a cancelled walk
  // stays so.
  std::uint64_t wait;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    wait = waitId_;
  }
  if (wait != 0) loader_.interrupt(wait);
}

std::pair<std::shared_ptr<const Listing>, int> TreeWalk::listingOf(Inode folder) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable came;
    bool done = false;
    std::shared_ptr<const Listing> listing;
    int error = 0;
  };
  // Shared with the callback, which may run on another thread and still be using the mutex as this
  // function returns.
  auto answer = std::make_shared<Answer>();
  std::uint64_t wait;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return {nullptr, EINTR};
    wait = waitId_ = loader_.newWaitId();
  }
  loader_.withListing(
      folder,
      [answer](std::shared_ptr<const Listing> listing, int error) {
        std::lock_guard lock(answer->mutex);
        answer->listing = std::move(listing);
        answer->error = error;
        answer->done = true;
        answer->came.notify_all();
      },
      wait);
  std::unique_lock lock(answer->mutex);
  answer->came.wait(lock, [&] { return answer->done; });
  {
    std::lock_guard walk(mutex_);
    waitId_ = 0;
  }
  return {answer->listing, answer->listing ? 0 : answer->error};
}

std::optional<TreeWalk::Kind> TreeWalk::kindOf(Inode inode, int& error) {
  auto identifier = state_.identifierOf(inode);
  if (!identifier) return std::nullopt;
  if (inode == kRootInode) return Kind{true, 0, *identifier};
  if (auto folder = state_.folderHolding(inode)) {
    auto [listing, failure] = listingOf(*folder);
    // Set even when the attributes below still give a kind, so a caller can get both a kind and
    // EINTR.
    error = failure;
    if (const Entry* entry = listing ? listing->findInode(inode) : nullptr) {
      return Kind{isFolder(*entry->item), shownSize(*entry->item), *identifier};
    }
    if (listing) return std::nullopt;  // no longer there
  }
  if (auto attributes = state_.attributes(inode)) {
    return Kind{S_ISDIR(attributes->st_mode), attributes->st_size, *identifier};
  }
  return std::nullopt;
}

bool TreeWalk::isFolderItem(Inode top) {
  int error = 0;
  auto kind = kindOf(top, error);
  return kind && kind->folder;
}

void TreeWalk::filesUnder(Inode top, Found& found) {
  // Found may be reused for several tops: after a folder is walked, a top inside it returns here
  // and its files are not added twice.
  if (!found.seen.insert(top).second) return;
  int error = 0;
  auto kind = kindOf(top, error);
  if (error == EINTR) found.cancelled = true;
  if (!kind) {
    ++found.unlisted;
    return;
  }
  if (!kind->folder) {
    found.files.push_back({top, kind->identifier, kind->size});
    return;
  }
  std::deque<Inode> folders = {top};
  while (!folders.empty() && !found.cancelled) {
    Inode folder = folders.front();
    folders.pop_front();
    auto [listing, failure] = listingOf(folder);
    if (!listing) {
      // The loop runs only while this is false, so the assignment cannot clear an earlier cancel.
      found.cancelled = failure == EINTR;
      ++found.unlisted;
      continue;
    }
    for (const Entry& entry : listing->entries()) {
      if (!entry.item || !found.seen.insert(entry.inode).second) continue;
      if (isFolder(*entry.item)) {
        folders.push_back(entry.inode);
      } else {
        found.files.push_back({entry.inode, entry.item->itemIdentifier(), shownSize(*entry.item)});
      }
    }
  }
}

}  // namespace NorvaneFiles::mount
