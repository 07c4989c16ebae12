/*
 * Keeps the runs that Google Benchmark reports and derives from them tab-separated rows, each
 * setting a measured value against its baseline. ReportRuns adds to the stored runs while the
 * benchmarks execute, so rows() must be called after they have finished. It looks benchmarks and
 * counters up by literal names, which have to match those the benchmarks register. A benchmark or
 * counter that isn't found leaves its row out without a message.
 */
#include "figures.h"

#include <cstdio>
#include <optional>

namespace NorvaneBench {
namespace {

using Run = benchmark::BenchmarkReporter::Run;

// compare clamps the length to the text, so a text shorter than the prefix is unequal rather than
// an error.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The run of a benchmark to take a figure from: its median when it was repeated, else its
// single run. None when it did not run or failed.
const Run* resultOf(const std::vector<Run>& runs, const std::string& name) {
  const Run* single = nullptr;
  for (const Run& run : runs) {
    // A prefix is matched because the library appends settings to the registered name, as in
    // "BM_DaemonStartUnchanged/iterations:5". A benchmark whose name begins with another's would
    // therefore match both.
    if (!startsWith(run.run_name.str(), name) || run.error_occurred) continue;
    if (run.run_type == Run::RT_Aggregate) {
      // A median wins even when single repetitions came before it; the other aggregates, such as
      // mean and stddev, are passed over.
      if (run.aggregate_name == "median") return &run;
    } else if (!single) {
      single = &run;
    }
  }
  return single;
}

std::optional<double> counter(const Run& run, const std::string& name) {
  auto found = run.counters.find(name);
  if (found == run.counters.end()) return std::nullopt;
  return found->second.value;
}

std::string row(const std::string& figure, double value, double baseline, const std::string& unit,
                const std::string& target) {
  char text[256];
  // A value of 130 against a baseline of 100 gives the ratio 1.30. A baseline of zero or less
  // gives 0.00 instead of a division. The target is only printed, not compared with the ratio, and
  // "-" stands where there is none.
  std::snprintf(text, sizeof text, "%s\t%.1f\t%.1f\t%s\t%.2f\t%s", figure.c_str(), value, baseline,
                unit.c_str(), baseline > 0 ? value / baseline : 0.0, target.c_str());
  return text;
}

// A figure carried by two counters of one benchmark.
void addCounterFigure(std::vector<std::string>& rows, const std::vector<Run>& runs,
                      const std::string& benchmark, const std::string& figure,
                      const std::string& valueCounter, const std::string& baselineCounter,
                      const std::string& unit, const std::string& target) {
  const Run* run = resultOf(runs, benchmark);
  if (!run) return;
  auto value = counter(*run, valueCounter);
  auto baseline = counter(*run, baselineCounter);
  if (value && baseline) rows.push_back(row(figure, *value, *baseline, unit, target));
}

}  // namespace

void FiguresReporter::ReportRuns(const std::vector<Run>& reports) {
  // Copied, because the batch belongs to the caller and rows() needs it after the run.
  runs_.insert(runs_.end(), reports.begin(), reports.end());
  ConsoleReporter::ReportRuns(reports);
}

std::vector<std::string> FiguresReporter::rows() const {
  std::vector<std::string> rows;
  addCounterFigure(rows, runs_, "BM_ItemLookupAgainstBareExchange", "item lookup / bare exchange",
                   "lookup_us", "bare_us", "us", "1.5");
  addCounterFigure(rows, runs_, "ListOverBareParse", "100,000-item listing / bare parse", "listMs",
                   "bareParseMs", "ms", "1.3");
  addCounterFigure(rows, runs_, "ListPeakMemory", "listing peak memory / answer", "peakExtraMB",
                   "answerMB", "MB", "2");
  addCounterFigure(rows, runs_, "ConsoleListingPeakMemory",
                   "1,000,000-item console listing memory / answer", "peakExtraMB", "answerMB",
                   "MB", "-");
  addCounterFigure(rows, runs_, "BM_DaemonStartUnchanged",
                   "daemon start, 100,000 entries stored / find", "start_ms", "find_ms", "ms", "3");
  addCounterFigure(rows, runs_, "BM_DaemonStartUnchanged",
                   "daemon start, 100,000 entries stored / find -size", "start_ms", "find_stat_ms",
                   "ms", "-");
  addCounterFigure(rows, runs_, "BM_DaemonStart1000Changes", "daemon start, 1,000 changed / find",
                   "start_ms", "find_ms", "ms", "3");
  // The baseline is the entry count in thousands, 100 * 1000 / 1000 = 100, so the ratio reads as
  // megabytes per thousand entries: a peak of 50 MB gives 0.50.
  addCounterFigure(rows, runs_, "BM_DaemonStart1000Changes",
                   "daemon start peak memory / 100,000 entries", "peak_rss_MB", "entries_k", "MB",
                   "-");
  // These figures span two benchmarks, which addCounterFigure cannot do. The pointers lead into
  // runs_, which stays unchanged during this const method.
  const Run* burstStored = resultOf(runs_, "BM_JournalBurstStored");
  const Run* burstMemory = resultOf(runs_, "BM_JournalBurstInMemory");
  if (burstStored && burstMemory) {
    auto stored = counter(*burstStored, "burst_ms");
    auto memory = counter(*burstMemory, "burst_ms");
    auto commits = counter(*burstStored, "commits");
    if (stored && memory && commits) {
      rows.push_back(
          row("10,000 creations journaled, stored / in memory", *stored, *memory, "ms", "1.5"));
      // The 10,000 repeats kBurst of the daemon state benchmark and must change with it. With two
      // decimals, 100 commits show as 0.01 and 40 as 0.00.
      rows.push_back(
          row("10,000 creations journaled: commits / creations", *commits, 10'000, "n", "-"));
    }
  }
  addCounterFigure(rows, runs_, "BM_MountFirstListingStoredAgainstMemory",
                   "first listing of 10,000, store / memory only", "stored_ms", "memory_ms", "ms",
                   "1.2");
  addCounterFigure(rows, runs_, "BM_MountStartOverAMillionStoredItems",
                   "mount start, 1,000,000 stored / read store", "start_ms", "read_store_ms", "ms",
                   "-");
  addCounterFigure(rows, runs_, "BM_MountStartOverAMillionStoredItems",
                   "1,000,000-item folder from store / start", "list_from_store_ms", "start_ms",
                   "ms", "-");
  addCounterFigure(rows, runs_, "BM_MountStartOverAMillionStoredItems",
                   "mount memory per item: start / store", "start_B_per_item", "store_B_per_item",
                   "B", "-");
  addCounterFigure(rows, runs_, "BM_MountStartOverAMillionStoredItems",
                   "mount memory per item: listing / store", "listing_B_per_item",
                   "store_B_per_item", "B", "-");
  const Run* staged = resultOf(runs_, "BM_StagedDownload");
  const Run* cp = resultOf(runs_, "BM_CopyWithCp");
  if (staged && cp) {
    // The adjusted time is in the unit each benchmark was registered with, so the "ms" label and
    // the ratio hold only while both use milliseconds.
    rows.push_back(row("1 GiB staged download / cp", staged->GetAdjustedRealTime(),
                       cp->GetAdjustedRealTime(), "ms", "1.1"));
  }
  return rows;
}

}  // namespace NorvaneBench
