// An observer of both kinds of enumeration that records every call the extension makes: the
// calls' names in order, the thread each came from, and what they carried. Before recording a
// call it runs `onCall`, if set, so a test can check the world as the observer first sees it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/enumeration_observers.h"

namespace NorvaneFiles::testing {

class RecordingObserver final : public NSFileProviderEnumerationObserver,
                                public NSFileProviderChangeObserver {
 public:
  void didEnumerateItems(std::vector<ItemPointer> updatedItems) override;
  void finishEnumeratingUpToPage(std::optional<NSFileProviderPage> nextPage) override;
  void didUpdateItems(std::vector<ItemPointer> updatedItems) override;
  void didDeleteItemsWithIdentifiers(
      std::vector<NSFileProviderItemIdentifier> deletedItemIdentifiers) override;
  void finishEnumeratingChangesUpToSyncAnchor(NSFileProviderSyncAnchor anchor,
                                              bool moreComing) override;
  void finishEnumeratingWithError(NSError error) override;

  // The identifiers' strings of the items of every didEnumerateItems or didUpdateItems call.
  std::vector<std::string> itemIdentifiers() const;
  // The strings of every identifier reported deleted.
  std::vector<std::string> deletedIdentifiers() const;

  std::function<void()> onCall;

  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  std::vector<ItemPointer> items;
  std::vector<NSFileProviderItemIdentifier> deleted;
  std::optional<NSFileProviderPage> nextPage;
  std::optional<NSFileProviderSyncAnchor> anchor;
  std::optional<bool> moreComing;
  std::optional<NSError> error;

 private:
  void record(std::string call);
};

}  // namespace NorvaneFiles::testing
