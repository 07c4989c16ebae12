/*
 * Plays the extension from answers that the test scripts under one mutex. Enumerators hold no
 * answers themselves: they look them up in the extension when asked, so a script changed after an
 * enumerator was made still takes effect. Observers and handlers are called with the mutex
 * released, which lets them call back into the extension. The item operations outside enumeration
 * throw.
 */
#include "support/fake_extension.h"

#include <stdexcept>

namespace NorvaneFiles::testing {

// Refers to its extension without owning it, so the extension must outlive every enumerator it
// gave out.
class FakeExtension::Enumerator final : public NSFileProviderEnumerator {
 public:
  Enumerator(FakeExtension& owner, std::string container)
      : owner_(owner), container_(std::move(container)) {}

  void invalidate() override {}

  void enumerateItemsForObserver(const std::shared_ptr<NSFileProviderEnumerationObserver>& observer,
                                 const NSFileProviderPage&) override {
    {
      // Counted before the gate, so waitForListingsStarted() can return while the listing is still
      // held. The braces release the mutex before the wait; otherwise the test could not script or
      // query anything in the meantime.
      std::lock_guard lock(owner_.mutex_);
      ++owner_.listings_;
      owner_.listingStarted_.notify_all();
    }
    if (Gate* gate = owner_.gate_) gate->wait();
    std::unique_lock lock(owner_.mutex_);
    // A scripted error wins over scripted items. The lookup comes after the gate, so what the test
    // sets while the listing is held is what the listing reports.
    if (auto error = owner_.listingErrors_.find(container_); error != owner_.listingErrors_.end()) {
      NSError copy = error->second;
      lock.unlock();
      return observer->finishEnumeratingWithError(copy);
    }
    auto found = owner_.listingsByContainer_.find(container_);
    std::vector<ItemPointer> items;
    if (found != owner_.listingsByContainer_.end()) items = found->second;
    lock.unlock();
    // A container that was never scripted does not exist, while one scripted with an empty list
    // exists and reports no items.
    if (found == owner_.listingsByContainer_.end()) {
      return observer->finishEnumeratingWithError(nonExistentError(container_));
    }
    // What the enumeration read is what it reports, whatever happens while it reports it.
    if (owner_.whileListing_) owner_.whileListing_();
    observer->didEnumerateItems(std::move(items));
    observer->finishEnumeratingUpToPage(std::nullopt);
  }

  void enumerateChangesForObserver(const std::shared_ptr<NSFileProviderChangeObserver>& observer,
                                   const NSFileProviderSyncAnchor& anchor) override {
    std::unique_lock lock(owner_.mutex_);
    owner_.anchorsAsked_.push_back(anchor.bytes);
    // The error stays in place for later enumerations and leaves a pending change set untouched,
    // unlike the change set, which is used up.
    if (owner_.changesError_) {
      NSError error = *owner_.changesError_;
      lock.unlock();
      return observer->finishEnumeratingWithError(error);
    }
    // With nothing pending, the answer is an empty change set that ends at the anchor the caller
    // came with, so the caller stays where it was.
    Changes changes = owner_.changes_.value_or(Changes{{}, {}, anchor.bytes});
    owner_.changes_.reset();  // a change set is reported once
    lock.unlock();
    // Updates are reported even when there are none, deletions only when there are some.
    observer->didUpdateItems(changes.updated);
    if (!changes.deleted.empty()) observer->didDeleteItemsWithIdentifiers(changes.deleted);
    observer->finishEnumeratingChangesUpToSyncAnchor(NSFileProviderSyncAnchor{changes.anchor},
                                                     false);
  }

  void currentSyncAnchorWithCompletionHandler(SyncAnchorCompletionHandler handler) override {
    ++owner_.anchorQuestions_;
    std::unique_lock lock(owner_.mutex_);
    auto anchor = owner_.anchor_;
    lock.unlock();
    // Without a scripted anchor the handler is still called, with nothing, so the caller is not
    // left waiting.
    if (!anchor) return handler(std::nullopt);
    handler(NSFileProviderSyncAnchor{*anchor});
  }

 private:
  FakeExtension& owner_;
  std::string container_;
};

void FakeExtension::setListing(const std::string& container, std::vector<ItemPointer> items) {
  std::lock_guard lock(mutex_);
  // An error left from setListingError() would hide the new items.
  listingErrors_.erase(container);
  listingsByContainer_[container] = std::move(items);
}

void FakeExtension::setListingError(const std::string& container, NSError error) {
  std::lock_guard lock(mutex_);
  // Items scripted earlier are kept but stay hidden until setListing() is called for this
  // container.
  listingErrors_[container] = std::move(error);
}

void FakeExtension::setChanges(Changes changes) {
  std::lock_guard lock(mutex_);
  // The error is looked at first, so it has to go for the new change set to be reported.
  changesError_.reset();
  changes_ = std::move(changes);
}

void FakeExtension::setChangesError(NSError error) {
  std::lock_guard lock(mutex_);
  changesError_ = std::move(error);
}

void FakeExtension::setAnchor(std::optional<std::string> anchor) {
  std::lock_guard lock(mutex_);
  anchor_ = std::move(anchor);
}

void FakeExtension::waitForListingsStarted(int count) {
  std::unique_lock lock(mutex_);
  // The count runs over all containers since the extension was made and never goes back, so a
  // second wait needs the higher total.
  listingStarted_.wait(lock, [&] { return listings_ >= count; });
}

std::vector<std::string> FakeExtension::anchorsAsked() const {
  std::lock_guard lock(mutex_);
  return anchorsAsked_;
}

std::shared_ptr<NSFileProviderEnumerator> FakeExtension::enumeratorForContainerItemIdentifier(
    const NSFileProviderItemIdentifier& container, const NSFileProviderRequest&) {
  return std::make_shared<Enumerator>(*this, container.rawValue());
}

// The mount asks none of these; a call is a fault of the mount.
std::shared_ptr<NSProgress> FakeExtension::itemForIdentifier(const NSFileProviderItemIdentifier&,
                                                             const NSFileProviderRequest&,
                                                             ItemCompletionHandler) {
  throw std::logic_error("the mount looked an item up");
}
std::shared_ptr<NSProgress> FakeExtension::createItemBasedOnTemplate(
    const NSFileProviderItem&, NSFileProviderItemFields,
    const std::optional<std::filesystem::path>&, NSFileProviderCreateItemOptions,
    const NSFileProviderRequest&, WriteCompletionHandler) {
  throw std::logic_error("the mount created an item");
}
std::shared_ptr<NSProgress> FakeExtension::modifyItem(
    const NSFileProviderItem&, const NSFileProviderItemVersion&, NSFileProviderItemFields,
    const std::optional<std::filesystem::path>&, NSFileProviderModifyItemOptions,
    const NSFileProviderRequest&, WriteCompletionHandler) {
  throw std::logic_error("the mount modified an item");
}
std::shared_ptr<NSProgress> FakeExtension::deleteItemWithIdentifier(
    const NSFileProviderItemIdentifier&, const NSFileProviderItemVersion&,
    NSFileProviderDeleteItemOptions, const NSFileProviderRequest&, DeleteCompletionHandler) {
  throw std::logic_error("the mount deleted an item");
}
std::shared_ptr<NSProgress> FakeExtension::fetchContentsForItemWithIdentifier(
    const NSFileProviderItemIdentifier&, ItemVersionPointer, const NSFileProviderRequest&,
    FetchContentsCompletionHandler) {
  throw std::logic_error("the mount fetched contents");
}

NSError unreachableError() { return NSError{NSFileProviderErrorDomain, -1004, {}}; }
NSError nonExistentError(const std::string& identifier) {
  return fileProviderErrorForNonExistentItemWithIdentifier(
      NSFileProviderItemIdentifier(identifier));
}
NSError expiredError() { return NSError{NSFileProviderErrorDomain, -1002, {}}; }

}  // namespace NorvaneFiles::testing
