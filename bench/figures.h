// The figures that matter, each a measurement against a baseline taken in the same run: a
// reporter gathers the benchmarks' results as they come and, at the end, turns them into rows
// of a figures file (tab-separated: figure, value, baseline, unit, ratio, target) that
// bench/run.sh prints as one table with the mount's rows.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace NorvaneBench {

// Prints as the console reporter does and keeps every run for the figures.
class FiguresReporter : public benchmark::ConsoleReporter {
 public:
  using benchmark::ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& reports) override;

  // The rows for the benchmarks that ran (none for those left out by a filter).
  std::vector<std::string> rows() const;

 private:
  std::vector<Run> runs_;
};

}  // namespace NorvaneBench
