// Fetches of one version on several threads at once: one extends the copy while the others are
// answered from the bytes it holds, or wait for the bytes they need.
#include <gmock/gmock.h>

#include <future>

#include "norvane-daemon/fetcher_fixture.h"
#include "refusal.h"
#include "support/gate.h"
#include "support/patterned.h"

namespace NorvaneDaemon {
namespace {

namespace fs = std::filesystem;
using NorvaneFiles::testing::Gate;
using NorvaneFiles::testing::patterned;
using NorvaneFiles::testing::readFile;
using ::testing::ElementsAre;
using Fetching = std::future<std::optional<Fetcher::Fetched>>;

// The client of a fetch that stops once its first 1 MiB has landed, until resumed, holding the
// copy's extension meanwhile; once resumed, it stays or goes away.
struct PausingClient {
  Fetcher::Client client() {
    return recordingClient(
        told,
        [this](std::int64_t arrived) {
          if (arrived != kMiB) return;
          landed.open();
          resume.wait();
        },
        [this] { return !leaves; });
  }
  Told told;
  Gate landed;
  Gate resume;
  bool leaves = false;  // set before resume opens
};

// The client of a fetch that tells when it was first told of bytes, and checks, each time it is
// told, that the copy holds the origin's bytes that far at that moment.
struct WatchingClient {
  WatchingClient(std::filesystem::path copy, std::string content)
      : copy(std::move(copy)), content(std::move(content)) {}

  Fetcher::Client client() {
    return recordingClient(told, [this](std::int64_t arrived) {
      const std::size_t length = static_cast<std::size_t>(arrived);
      if (readFile(copy).substr(0, length) != content.substr(0, length)) {
        ADD_FAILURE() << "told of " << arrived << " bytes the copy does not hold";
      }
      toldOnce.open();
    });
  }
  const std::filesystem::path copy;
  const std::string content;
  Told told;
  Gate toldOnce;
};

Fetching fetchOnAThread(FetchSetup& setup, std::int64_t end, const Fetcher::Client& client) {
  return std::async(std::launch::async,
                    [&setup, end, client] { return setup.fetch("f.bin", end, client); });
}

// Whether `arrived` grows in whole MiB from `first` to `last`.
void expectGrowingMiBs(const std::vector<std::int64_t>& arrived, std::int64_t first,
                       std::int64_t last) {
  ASSERT_FALSE(arrived.empty());
  EXPECT_EQ(arrived.front(), first);
  EXPECT_EQ(arrived.back(), last);
  EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
  for (std::int64_t n : arrived) EXPECT_EQ(n % kMiB, 0) << n;
}

TEST(FetcherSharingTest, OneFetchExtendsTheCopyWhileOthersReadWhatIsCompleteOrWait) {
  const std::string content = patterned(4 * kMiB);
  FetchSetup setup({{"f.bin", content}});
  const std::int64_t written = writtenSoFar();
  PausingClient extending;
  Fetching whole = fetchOnAThread(setup, 0, extending.client());
  extending.landed.wait();

  // Bytes the copy holds already are given at once, while the extension is under way.
  Told held;
  std::optional<Fetcher::Fetched> first = setup.fetch("f.bin", kMiB, held);
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(held.arrived, ElementsAre(kMiB));
  EXPECT_EQ(first->copy.length(), kMiB);
  EXPECT_EQ(readFile(first->copy.path()).substr(0, kMiB), content.substr(0, kMiB));

  // Bytes it does not hold yet are waited for, and told as they land.
  WatchingClient waiting(setup.copyOf("f.bin"), content);
  Fetching part = fetchOnAThread(setup, 3 * kMiB, waiting.client());
  waiting.toldOnce.wait();
  extending.resume.open();

  std::optional<Fetcher::Fetched> partFetched = part.get();
  std::optional<Fetcher::Fetched> wholeFetched = whole.get();
  ASSERT_TRUE(partFetched.has_value());
  ASSERT_TRUE(wholeFetched.has_value());
  expectGrowingMiBs(waiting.told.arrived, kMiB, 3 * kMiB);
  EXPECT_EQ(partFetched->copy.length(), 3 * kMiB);
  EXPECT_THAT(extending.told.arrived, ElementsAre(kMiB, 2 * kMiB, 3 * kMiB, 4 * kMiB));
  EXPECT_EQ(wholeFetched->copy.path(), partFetched->copy.path());
  EXPECT_EQ(readFile(wholeFetched->copy.path()), content);
  // Every byte was copied once, by the one fetch that extended the copy.
  EXPECT_WRITTEN(written, 4 * kMiB);
}

TEST(FetcherSharingTest, AWaitingFetchTakesOverWhenTheExtendingClientGoes) {
  const std::string content = patterned(4 * kMiB);
  FetchSetup setup({{"f.bin", content}});
  const std::int64_t written = writtenSoFar();
  PausingClient extending;
  extending.leaves = true;
  Fetching gone = fetchOnAThread(setup, 0, extending.client());
  extending.landed.wait();
  WatchingClient waiting(setup.copyOf("f.bin"), content);
  Fetching next = fetchOnAThread(setup, 0, waiting.client());
  waiting.toldOnce.wait();
  extending.resume.open();

  EXPECT_FALSE(gone.get().has_value());
  std::optional<Fetcher::Fetched> fetched = next.get();
  ASSERT_TRUE(fetched.has_value());
  // It goes on from the first 1 MiB, which the fetch that went left complete.
  EXPECT_THAT(waiting.told.arrived, ElementsAre(kMiB, 2 * kMiB, 3 * kMiB, 4 * kMiB));
  EXPECT_EQ(readFile(fetched->copy.path()), content);
  EXPECT_WRITTEN(written, 4 * kMiB);
}

// The origin changes while one fetch extends the copy and another waits for its bytes: both are
// refused, and the bytes copied after the change never count, for them or for any later fetch.
TEST(FetcherSharingTest, AVersionChangeWhileExtendingRefusesTheFetchesWaitingOnIt) {
  const std::string content = patterned(3 * kMiB);
  FetchSetup setup({{"f.bin", content}});
  const fs::path copy = setup.copyOf("f.bin");
  PausingClient extending;
  Fetching whole = fetchOnAThread(setup, 0, extending.client());
  extending.landed.wait();
  WatchingClient waiting(setup.copyOf("f.bin"), content);
  Fetching part = fetchOnAThread(setup, 2 * kMiB, waiting.client());
  waiting.toldOnce.wait();

  // Other bytes where the extension copies next, and the size grows so that the change shows
  // whatever the clock's grain.
  const std::string changed =
      content.substr(0, kMiB) + std::string(kMiB, 'X') + content.substr(2 * kMiB) + "X";
  {
    std::fstream file(setup.origin() / "f.bin", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(kMiB);
    file << std::string(kMiB, 'X');
  }
  std::ofstream(setup.origin() / "f.bin", std::ios::app) << "X";
  extending.resume.open();

  for (Fetching* fetch : {&whole, &part}) {
    try {
      fetch->get();
      ADD_FAILURE() << "no refusal";
    } catch (const Refusal& refusal) {
      EXPECT_STREQ(refusal.what(), "the file changed while it was read");
    }
  }
  EXPECT_THAT(waiting.told.arrived, ElementsAre(kMiB));
  EXPECT_EQ(readFile(copy), content.substr(0, kMiB));
  EXPECT_EQ(recordedLengthOf(copy), kMiB);

  // The new version has a copy of its own, with its own bytes; the older version's goes.
  Told told;
  std::optional<Fetcher::Fetched> fetched = setup.fetch("f.bin", 0, told);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(readFile(fetched->copy.path()), changed);
  EXPECT_THAT(setup.cacheFiles(), ElementsAre(fetched->copy.path().filename()));
}

}  // namespace
}  // namespace NorvaneDaemon
