// Loading folders' listings through the extension: one enumeration shared by every request that
// waits for it, errors as errno values, listings that raced a change loaded again.
#include "mount/listing_loader.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>

#include "support/fake_extension.h"
#include "support/log_recorder.h"
#include "support/mount_items.h"

namespace NorvaneFiles::testing {
namespace {

using mount::kRootInode;

// Collects the outcomes of withListing calls, from whatever thread they come.
class Outcomes {
 public:
  // The callback keeps a pointer to this object, so the Outcomes must outlive every load it was
  // handed to. Listing and error are stored as one pair under the mutex, in order of arrival,
  // which need not be the order of the requests.
  mount::ListingLoader::Done recorder() {
    return [this](std::shared_ptr<const mount::Listing> listing, int error) {
      std::lock_guard lock(mutex_);
      results_.emplace_back(std::move(listing), error);
      arrived_.notify_all();
    };
  }
  // Blocks until at least `count` outcomes are in, with no timeout, so an outcome that fails to
  // come hangs the test. It returns a copy of everything so far, possibly more than `count`, which
  // lets a caller check that nobody was answered twice.
  std::vector<std::pair<std::shared_ptr<const mount::Listing>, int>> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return results_.size() >= count; });
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::pair<std::shared_ptr<const mount::Listing>, int>> results_;
};

// The loader is built on the other two members, so it is declared last: it is constructed after
// them and destroyed before them.
class ListingLoaderTest : public ::testing::Test {
 protected:
  FakeExtension extension;
  mount::MountState state{mount::Owner{0, 0}, dateFromSecondsSince1970(0)};
  mount::ListingLoader loader{extension, state};
};

TEST_F(ListingLoaderTest, ConcurrentRequestsShareOneLoad) {
  extension.setListing(kRootContainerId, {fileItem("a", "root", "a.txt")});
  Gate gate;
  // The gate keeps the enumeration from finishing until all eight requests are in. Without it a
  // fast load could answer the later ones from the kept listing, and no sharing would be tested.
  extension.holdListingsAt(&gate);
  Outcomes outcomes;
  constexpr std::size_t kRequests = 8;
  for (std::size_t i = 0; i < kRequests; ++i) loader.withListing(kRootInode, outcomes.recorder());
  gate.open();
  auto results = outcomes.waitFor(kRequests);
  EXPECT_EQ(extension.listings(), 1);
  for (const auto& [listing, error] : results) {
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(error, 0);
    // This compares the shared pointers, so the requests must get the very same Listing object,
    // not equal copies.
    EXPECT_EQ(listing, results.front().first);
    EXPECT_NE(listing->find("a.txt"), nullptr);
  }
  // Kept: the next request is answered on the spot, without asking again.
  bool answered = false;
  // The callback writes to a local that is read straight after, so the check passes only if the
  // callback runs before withListing returns.
  loader.withListing(kRootInode, [&](auto listing, int) { answered = listing != nullptr; });
  EXPECT_TRUE(answered);
  EXPECT_EQ(extension.listings(), 1);
}

TEST_F(ListingLoaderTest, AnInterruptedWaitIsAnsweredAtOnceAndTheLoadGoesOnForTheOthers) {
  extension.setListing(kRootContainerId, {fileItem("a", "root", "a.txt")});
  Gate gate;
  extension.holdListingsAt(&gate);
  Outcomes interrupted;
  Outcomes patient;
  std::uint64_t first = loader.newWaitId();
  loader.withListing(kRootInode, interrupted.recorder(), first);
  loader.withListing(kRootInode, patient.recorder(), loader.newWaitId());
  // The interrupt below has to meet an enumeration in progress, so the test first waits until one
  // has started.
  extension.waitForListingsStarted(1);
  loader.interrupt(first);
  // The gate is still closed here, so this wait can end only because the interrupt itself answers,
  // without waiting for the load.
  auto answered = interrupted.waitFor(1);
  EXPECT_EQ(answered[0].first, nullptr);
  EXPECT_EQ(answered[0].second, EINTR);

  // An interrupt that comes before the wait begins still reaches it.
  Outcomes early;
  std::uint64_t second = loader.newWaitId();
  loader.interrupt(second);
  loader.withListing(kRootInode, early.recorder(), second);
  EXPECT_EQ(early.waitFor(1)[0].second, EINTR);

  gate.open();
  auto loaded = patient.waitFor(1);
  ASSERT_NE(loaded[0].first, nullptr);
  loader.interrupt(first);  // answered already: nothing happens
  // Still one outcome: neither the finished load nor the second interrupt answered the same wait
  // again.
  EXPECT_EQ(interrupted.waitFor(1).size(), 1u);
  EXPECT_EQ(extension.listings(), 1);
}

TEST_F(ListingLoaderTest, FailuresBecomeErrnoValuesAndAreNotKept) {
  struct Case {
    const char* name;
    NSError error;
    int expected;
    // How many log records of category "mount" the failure must leave. The two EIO cases differ
    // here: an unreachable daemon adds none, while a refusal adds one.
    std::size_t mountRecords;
  };
  const Case cases[] = {
      {"no such item", nonExistentError(kRootContainerId), ENOENT, 0},
      {"daemon unreachable", unreachableError(), EIO, 0},
      {"refused", errorWithDescription(NSCocoaErrorDomain, 256, "busy"), EIO, 1},
      {"cancelled", NSError{NSCocoaErrorDomain, NSUserCancelledError, {}}, EINTR, 0},
      {"no permission", NSError{NSCocoaErrorDomain, NSFileReadNoPermissionError, {}}, EACCES, 0},
      {"out of descriptors", NSError{NSPOSIXErrorDomain, EMFILE, {}}, EMFILE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, so the count of records starts from zero.
    LogRecorder log;
    extension.setListingError(kRootContainerId, c.error);
    Outcomes outcomes;
    loader.withListing(kRootInode, outcomes.recorder());
    auto results = outcomes.waitFor(1);
    EXPECT_EQ(results[0].first, nullptr);
    EXPECT_EQ(results[0].second, c.expected);
    std::size_t mountRecords = 0;
    for (const LogRecord& record : log.records()) mountRecords += record.category == "mount";
    EXPECT_EQ(mountRecords, c.mountRecords);
    // Nothing is kept after a failure. The next case depends on that, since a kept listing would
    // answer it before its own error was met.
    EXPECT_EQ(state.listing(kRootInode), nullptr);
  }
  // An empty folder is a success: the listing has no entries, but its pointer is not null.
  extension.setListing(kRootContainerId, {});
  Outcomes outcomes;
  loader.withListing(kRootInode, outcomes.recorder());
  EXPECT_NE(outcomes.waitFor(1)[0].first, nullptr) << "a failed load is tried again";
}

TEST_F(ListingLoaderTest, ChangesAppliedWhileAListingLoadsAreNotLost) {
  // Every enumeration reads the folder as it was, and a change set arrives before it reports:
  // a creation, an update, a move out and a deletion. Loading again would meet the same race.
  extension.setListing(kRootContainerId,
                       {fileItem("a", "root", "a.txt", 1), fileItem("gone", "root", "gone.txt"),
                        fileItem("away", "root", "away.txt")});
  std::atomic<int> changes = 0;
  extension.whileListing([&] {
    int round = ++changes;
    state.apply({fileItem("new" + std::to_string(round), "root", "new.txt"),
                 fileItem("a", "root", "a.txt", 100 + round), fileItem("away", "elsewhere", "x")},
                {NSFileProviderItemIdentifier("gone")});
  });
  Outcomes outcomes;
  loader.withListing(kRootInode, outcomes.recorder());
  auto results = outcomes.waitFor(1);
  ASSERT_NE(results[0].first, nullptr);
  const mount::Listing& listing = *results[0].first;
  ASSERT_NE(listing.find("new.txt"), nullptr);
  ASSERT_NE(listing.find("a.txt"), nullptr);
  // The item starts with size 1 and round 1 makes it 101. The expected size uses the number of
  // rounds that really ran, so it holds however often the folder was enumerated.
  EXPECT_EQ(listing.find("a.txt")->item->documentSize(), 100 + changes.load());
  EXPECT_EQ(listing.find("gone.txt"), nullptr);
  EXPECT_EQ(listing.find("away.txt"), nullptr);
  EXPECT_EQ(state.listing(kRootInode).get(), &listing) << "kept";
}

TEST_F(ListingLoaderTest, AListingLoadedAcrossAnExpiryIsLoadedAgain) {
  extension.setListing(kRootContainerId, {fileItem("a", "root", "a.txt")});
  std::atomic<int> rounds = 0;
  // Only the first enumeration is crossed by an expiry, so the second can be installed and the
  // count ends at 2. Expiring in each round would leave no load that could be kept.
  extension.whileListing([&] {
    if (++rounds == 1) state.expire();
  });
  Outcomes outcomes;
  loader.withListing(kRootInode, outcomes.recorder());
  auto results = outcomes.waitFor(1);
  ASSERT_NE(results[0].first, nullptr);
  EXPECT_EQ(extension.listings(), 2);
}

}  // namespace
}  // namespace NorvaneFiles::testing
