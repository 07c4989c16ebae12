// The benchmark program's entry: Google Benchmark's own flags, and --figures=FILE, which appends
// the figures of the benchmarks that ran to FILE (see figures.h).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "figures.h"

namespace {

// Takes --figures=FILE out of the arguments, so that Google Benchmark sees only its own.
std::string takeFiguresPath(int& argc, char** argv) {
  constexpr std::string_view kFlag = "--figures=";
  std::string path;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).substr(0, kFlag.size()) == kFlag) {
      path = argv[i] + kFlag.size();
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string figuresPath = takeFiguresPath(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  NorvaneBench::FiguresReporter reporter(isatty(STDOUT_FILENO)
                                             ? benchmark::ConsoleReporter::OO_Color
                                             : benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!figuresPath.empty()) {
    std::ofstream figures(figuresPath, std::ios::app);
    for (const std::string& row : reporter.rows()) figures << row << '\n';
    if (!figures.flush()) {
      std::cerr << "norvane_bench: cannot write the figures to " << figuresPath << '\n';
      return 1;
    }
  }
  return 0;
}
