// The status view: the mount's status object as the lines `norvane-files status` prints, and
// the sizes, rates and bars in them.
#include <gmock/gmock.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "progress_bar.h"
#include "status_view.h"

namespace NorvaneFiles {
namespace {

using Lines = std::vector<std::string>;

// Seconds since 1970, and the default "now" of viewOf, so that the ages in the expected lines
// don't depend on the real clock. A lastPoll of 1699999997 lies 3 seconds before it.
constexpr double kNow = 1'700'000'000;

// Parses and renders in one step, so a StatusTextError from parseStatus passes through to the
// calling test.
Lines viewOf(const std::string& text, double now = kNow) {
  return console::statusViewLines(console::parseStatus(text), now);
}

// The first download has 1000000 of 4000000 bytes: 25%, so 5 of the 20 cells are filled, and the
// remaining 3000000 bytes at 1500000 a second take 2 s. For the second, 900 bytes at 300 a second
// take 3 s.
TEST(StatusViewTest, ShowsEveryPartOfAFullStatus) {
  EXPECT_EQ(
      viewOf(R"({
      "cache": {"used": 12345678, "max": 16000000, "minFree": 5000000000},
      "items": {"materialized": 4, "partial": 1, "pinned": 2},
      "pinnedBytesMissing": 3500000,
      "daemon": "reachable",
      "anchor": "1842",
      "lastPoll": 1699999997,
      "downloads": [
        {"path": "docs/report.pdf", "id": "17", "done": 1000000, "total": 4000000,
         "bytesPerSecond": 1500000},
        {"path": "big.bin", "id": "18", "done": 0, "total": 900, "bytesPerSecond": 300}]})"),
      (Lines{
          "Cache: 12.3 MB of 16.0 MB (minimum free 5.0 GB)",
          "Items: 4 materialized, 1 partial, 2 pinned",
          "Pinned, still to download: 3.5 MB",
          "Daemon: reachable",
          "Anchor: 1842",
          "Last poll: 3 s ago",
          "Downloads:",
          "  docs/report.pdf  [#####---------------]  25%  1.0 MB of 4.0 MB  1.5 MB/s  2 s left",
          "  big.bin  [--------------------]   0%  0 B of 900 B  300.0 B/s  3 s left",
      }));
}

// The whole list of lines is compared, so a member that is missing must still produce its line, in
// its usual place.
TEST(StatusViewTest, MissingMembersShowAsUnknownAndUnknownMembersAreIgnored) {
  struct Case {
    const char* status;
    Lines lines;
  };
  // A negative number counts as missing on its own: used -4 shows as unknown while max and minFree
  // still appear, and partial -1 drops out of the item counts. A lastPoll of 0 means no poll yet,
  // not one in 1970. 1699990000.5 is 9999.5 s before kNow, which is cut to 2 h. The anchor may be
  // a string or a number.
  const Case cases[] = {
      {"{}",
       {"Cache: unknown", "Items: unknown", "Pinned, still to download: unknown", "Daemon: unknown",
        "Anchor: none", "Last poll: never", "No downloads."}},
      // Members of other types count as missing; members it does not know change nothing.
      {R"({"cache": 5, "items": [1], "pinnedBytesMissing": "a lot", "daemon": null,
           "anchor": null, "lastPoll": "yesterday", "downloads": {"path": "x"},
           "version": 3, "future": {"nested": true}})",
       {"Cache: unknown", "Items: unknown", "Pinned, still to download: unknown", "Daemon: unknown",
        "Anchor: none", "Last poll: never", "No downloads."}},
      {R"({"cache": {"used": 0}, "items": {"pinned": 3, "shared": 9},
           "pinnedBytesMissing": 0, "daemon": "unreachable", "lastPoll": 0, "downloads": []})",
       {"Cache: 0 B", "Items: 3 pinned", "Pinned, still to download: 0 B", "Daemon: unreachable",
        "Anchor: none", "Last poll: never", "No downloads."}},
      {R"({"cache": {"max": 2000, "minFree": 1000, "used": -4},
           "items": {"materialized": 7, "partial": -1}, "anchor": 42,
           "lastPoll": 1699990000.5})",
       {"Cache: unknown of 2.0 kB (minimum free 1.0 kB)", "Items: 7 materialized",
        "Pinned, still to download: unknown", "Daemon: unknown", "Anchor: 42", "Last poll: 2 h ago",
        "No downloads."}},
  };
  for (const Case& test : cases) EXPECT_EQ(viewOf(test.status), test.lines) << test.status;
}

TEST(StatusViewTest, EachDownloadShowsWhatItKnows) {
  struct Case {
    const char* download;
    const char* line;
  };
  // Half of the total fills 10 of the 20 cells. Without a total there is nothing to divide by, so
  // the bar stays empty at 0% although 2500 bytes have arrived. In the last case the JSON parser
  // turns the escapes into real control characters, and the expected line holds visible backslash
  // sequences in their place.
  const Case cases[] = {
      // No rate, a rate of 0 or null: no rate and no time left.
      {R"({"path": "a.txt", "done": 500, "total": 1000})",
       "  a.txt  [##########----------]  50%  500 B of 1.0 kB"},
      {R"({"path": "a.txt", "done": 500, "total": 1000, "bytesPerSecond": 0})",
       "  a.txt  [##########----------]  50%  500 B of 1.0 kB"},
      {R"({"path": "a.txt", "done": 500, "total": 1000, "bytesPerSecond": null})",
       "  a.txt  [##########----------]  50%  500 B of 1.0 kB"},
      // An unknown total: a rate but no time left.
      {R"({"path": "a.txt", "done": 2500, "bytesPerSecond": 1000.4})",
       "  a.txt  [--------------------]   0%  2.5 kB of unknown  1.0 kB/s"},
      // No path: the identifier; neither: unknown.
      {R"({"id": "77", "done": 1000, "total": 1000, "bytesPerSecond": 10})",
       "  item 77  [####################] 100%  1.0 kB of 1.0 kB  10.0 B/s  0 s left"},
      {R"({})", "  unknown item  [--------------------]   0%  0 B of unknown"},
      {R"("not an object")", "  unknown item  [--------------------]   0%  0 B of unknown"},
      // Control characters in a name are escaped: no name moves the cursor or forges a line.
      {R"({"path": "evil\u001b[2J\nname\u0085.txt", "done": 0, "total": 10})",
       "  evil\\x1b[2J\\nname\\u0085.txt  [--------------------]   0%  0 B of 10 B"},
  };
  for (const Case& test : cases) {
    // The status holds nothing but this one download, so the six lines before the "Downloads:"
    // heading are those of missing members. Heading and download make eight.
    Lines lines = viewOf(std::string(R"({"downloads": [)") + test.download + "]}");
    ASSERT_EQ(lines.size(), 8u) << test.download;
    EXPECT_EQ(lines[6], "Downloads:");
    EXPECT_EQ(lines[7], test.line) << test.download;
  }
}

TEST(StatusViewTest, TextThatIsNotAJSONObjectIsRefusedSayingWhy) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Empty text is refused, unlike "{}", which is a valid status with everything missing. "[1, 2]"
  // parses but is an array, hence the other message. "{} {}" shows that text after a complete
  // object is refused too.
  const Case cases[] = {
      {"", "the status is not JSON"},         {"{\"cache\": ", "the status is not JSON"},
      {"not json", "the status is not JSON"}, {"[1, 2]", "the status is not a JSON object"},
      {"{} {}", "the status is not JSON"},
  };
  for (const Case& test : cases) {
    try {
      console::parseStatus(test.text);
      ADD_FAILURE() << "accepted: " << test.text;
    } catch (const console::StatusTextError& error) {
      // Only the start of the message is fixed, so details may follow it.
      EXPECT_THAT(error.what(), ::testing::StartsWith(test.message)) << test.text;
    }
  }
}

TEST(StatusViewTest, TimesAgoAreInTheLargestWholeUnit) {
  // Units are cut, not rounded: 3599 s is 59 min and 86399 s is 23 h. The last case gives the
  // whole days in 1e15 seconds (1e15 / 86400 = 11574074074.07), so a huge age is limited instead
  // of overflowing an integer.
  const std::pair<double, const char*> cases[] = {
      {0, "0 s ago"},
      {3.9, "3 s ago"},
      {59, "59 s ago"},
      {60, "1 min ago"},
      {3599, "59 min ago"},
      {3600, "1 h ago"},
      {86399, "23 h ago"},
      {86400, "1 d ago"},
      {-30, "0 s ago"},  // a clock set back
      {1e300, "11574074074 d ago"},
  };
  for (auto [seconds, text] : cases) EXPECT_EQ(console::agoText(seconds), text) << seconds;
}

TEST(ProgressBarTest, SizesAndRatesAreInDecimalUnits) {
  // Below 1000 a size is a whole number of bytes, and from there on it has one decimal. A negative
  // size shows as 0 B.
  const std::pair<std::int64_t, const char*> sizes[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {12345678, "12.3 MB"},
      {5'000'000'000, "5.0 GB"},
      {-5, "0 B"},
      {std::numeric_limits<std::int64_t>::max(), "9.2 EB"},
  };
  for (auto [bytes, text] : sizes) EXPECT_EQ(console::humanBytes(bytes), text) << bytes;
  // Unlike a size, a rate has its decimal even below 1000.
  EXPECT_EQ(console::humanRate(500), "500.0 B/s");
  EXPECT_EQ(console::humanRate(1'500'000), "1.5 MB/s");
}

// Both overloads of progressBarText must agree, whether the numbers come from an NSProgress or
// from plain figures. 50 of 200 fills 2 of 8 cells, and 2.6 s left shows as 3 s, where agoText
// would cut it to 2.
TEST(ProgressBarTest, FiguresGiveTheSameBarAsAProgressObject) {
  NSProgress progress;
  progress.setTotalUnitCount(200);
  progress.setCompletedUnitCount(50);
  progress.setThroughput(1500000);
  progress.setEstimatedTimeRemaining(2.6);
  console::ProgressFigures figures{
      .done = 50, .total = 200, .bytesPerSecond = 1500000, .secondsLeft = 2.6};
  EXPECT_EQ(console::progressBarText(figures, 8), console::progressBarText(progress, 8));
  figures.showBytes = true;
  EXPECT_EQ(console::progressBarText(figures, 8),
            "[##------]  25%  50 B of 200 B  1.5 MB/s  3 s left");
}

}  // namespace
}  // namespace NorvaneFiles
