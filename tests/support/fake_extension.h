// An in-process stand-in for the extension's service interface, as the mount uses it: listings
// per container, a change set, the current anchor, each scripted by the test, with the calls
// counted. A listing can be held at a gate, to line requests up behind one load.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/file_provider_extension.h"
#include "support/gate.h"

namespace NorvaneFiles::testing {

class FakeExtension final : public NSFileProviderReplicatedExtension {
 public:
  struct Changes {
    std::vector<ItemPointer> updated;
    std::vector<NSFileProviderItemIdentifier> deleted;
    std::string anchor;
  };

  // Scripting; any thread.
  void setListing(const std::string& container, std::vector<ItemPointer> items);
  void setListingError(const std::string& container, NSError error);
  void setChanges(Changes changes);
  void setChangesError(NSError error);
  void setAnchor(std::optional<std::string> anchor);
  // Listings wait at this gate until it opens, when one is given.
  void holdListingsAt(Gate* gate) { gate_ = gate; }
  // Runs in every listing, after it read its items and before it reports them. Set it before
  // any listing starts.
  void whileListing(std::function<void()> action) { whileListing_ = std::move(action); }

  int listings() const { return listings_; }
  // Waits until `count` listings have begun (and reached the gate, if there is one).
  void waitForListingsStarted(int count);
  std::vector<std::string> anchorsAsked() const;  // the anchors of the change enumerations
  int anchorQuestions() const { return anchorQuestions_; }

  // What the mount calls.
  void invalidate() override {}
  std::shared_ptr<NSProgress> itemForIdentifier(const NSFileProviderItemIdentifier&,
                                                const NSFileProviderRequest&,
                                                ItemCompletionHandler) override;
  std::shared_ptr<NSProgress> createItemBasedOnTemplate(const NSFileProviderItem&,
                                                        NSFileProviderItemFields,
                                                        const std::optional<std::filesystem::path>&,
                                                        NSFileProviderCreateItemOptions,
                                                        const NSFileProviderRequest&,
                                                        WriteCompletionHandler) override;
  std::shared_ptr<NSProgress> modifyItem(const NSFileProviderItem&,
                                         const NSFileProviderItemVersion&, NSFileProviderItemFields,
                                         const std::optional<std::filesystem::path>&,
                                         NSFileProviderModifyItemOptions,
                                         const NSFileProviderRequest&,
                                         WriteCompletionHandler) override;
  std::shared_ptr<NSProgress> deleteItemWithIdentifier(const NSFileProviderItemIdentifier&,
                                                       const NSFileProviderItemVersion&,
                                                       NSFileProviderDeleteItemOptions,
                                                       const NSFileProviderRequest&,
                                                       DeleteCompletionHandler) override;
  std::shared_ptr<NSProgress> fetchContentsForItemWithIdentifier(
      const NSFileProviderItemIdentifier&, ItemVersionPointer, const NSFileProviderRequest&,
      FetchContentsCompletionHandler) override;
  std::shared_ptr<NSFileProviderEnumerator> enumeratorForContainerItemIdentifier(
      const NSFileProviderItemIdentifier& container, const NSFileProviderRequest&) override;

 private:
  class Enumerator;

  mutable std::mutex mutex_;
  std::condition_variable listingStarted_;
  std::map<std::string, std::vector<ItemPointer>> listingsByContainer_;
  std::map<std::string, NSError> listingErrors_;
  std::optional<Changes> changes_;
  std::optional<NSError> changesError_;
  std::optional<std::string> anchor_;
  std::vector<std::string> anchorsAsked_;
  std::atomic<Gate*> gate_ = nullptr;
  std::function<void()> whileListing_;
  std::atomic<int> listings_ = 0;
  std::atomic<int> anchorQuestions_ = 0;
};

// The errors the extension gives the service, as the mount sees them.
NSError unreachableError();
NSError nonExistentError(const std::string& identifier);
NSError expiredError();

}  // namespace NorvaneFiles::testing
