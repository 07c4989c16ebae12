// What the kernel may cache of a folder's listing, as folders are opened and released across
// changes: an older snapshot still open may never refill the cache that newer opens use.
#include "mount/directory_caching.h"

#include <gmock/gmock.h>

#include "support/mount_items.h"

namespace NorvaneFiles::testing {
namespace {

using mount::DirectoryCachePolicy;
using mount::Listing;

std::shared_ptr<const Listing> listingOf(const std::string& name) {
  return Listing::build(
      {fileItem(name, "root", name)}, [](const NSFileProviderItemIdentifier&) { return 7; },
      [](const NSFileProviderItem&, std::string_view) {});
}

constexpr mount::Inode kFolder = 5;

TEST(DirectoryCachingTest, TheCacheIsKeptOnlyWhileItCanHoldNothingButTheCurrentListing) {
  DirectoryCachePolicy policy;
  auto first = listingOf("a");
  auto opened = policy.opened(kFolder, first);
  EXPECT_TRUE(opened.cacheReaddir);
  EXPECT_FALSE(opened.keepCache) << "nothing known of what the kernel holds";
  auto again = policy.opened(kFolder, first);
  EXPECT_TRUE(again.cacheReaddir);
  EXPECT_TRUE(again.keepCache);

  // The folder changed while two handles of the old listing are open: they may refill the
  // cache, so a new open reads past it.
  auto second = listingOf("b");
  auto whileOld = policy.opened(kFolder, second);
  EXPECT_FALSE(whileOld.cacheReaddir);
  EXPECT_FALSE(whileOld.keepCache);
  policy.closed(kFolder, *second, whileOld.cacheReaddir);
  policy.closed(kFolder, *first, true);
  EXPECT_FALSE(policy.opened(kFolder, second).cacheReaddir) << "one old handle is still open";
  policy.closed(kFolder, *first, true);

  // Once they are closed, the next open starts the cache afresh and the one after keeps it.
  auto fresh = policy.opened(kFolder, second);
  EXPECT_TRUE(fresh.cacheReaddir);
  EXPECT_FALSE(fresh.keepCache) << "what the old handles left in the cache must go";
  auto kept = policy.opened(kFolder, second);
  EXPECT_TRUE(kept.keepCache);
  policy.closed(kFolder, *second, true);
  policy.closed(kFolder, *second, true);
  EXPECT_TRUE(policy.opened(kFolder, second).keepCache) << "closing keeps what was cached";
}

TEST(DirectoryCachingTest, FoldersAreIndependent) {
  DirectoryCachePolicy policy;
  auto old = listingOf("a");
  policy.opened(kFolder, old);
  auto other = listingOf("b");
  EXPECT_TRUE(policy.opened(kFolder + 1, other).cacheReaddir);
}

}  // namespace
}  // namespace NorvaneFiles::testing
