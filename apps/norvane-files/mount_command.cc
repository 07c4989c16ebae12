// norvane-files mount DIR [--poll SECONDS] [--cache DIR] [--block BYTES] [--cache-max SIZE]
// [--cache-min-free SIZE] [--debug]: the tree as a FUSE file system at DIR, in the foreground
// until SIGINT, SIGTERM or `fusermount3 -u DIR`.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "command.h"
#include "mount/mount_session.h"
#include "printing.h"

namespace NorvaneFiles::console {
namespace {

constexpr double kLongestPollSeconds = 86400;  // a day

}  // namespace

void addMountCommand(CLI::App& app, Command& selected) {
  auto* command = app.add_subcommand(
      "mount", "Show the tree as a read-only folder at DIR until interrupted or unmounted");
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned. The copies of the pointer in the callback below, and then in `selected`, keep them
  // alive through parsing and the run.
  auto options = std::make_shared<mount::MountOptions>();
  auto pollSeconds = std::make_shared<double>(5.0);
  command->add_option("DIR", options->mountPoint, "an empty folder to mount the tree on")
      ->required();
  command
      ->add_option("--poll", *pollSeconds,
                   "seconds between two asks for the tree's changes, from 0.001 to 86400")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // "inf" and "nan" parse as numbers; neither is a period.
            double seconds = std::strtod(value.c_str(), nullptr);
            // Text that strtod cannot read gives 0, which the lower bound refuses.
            if (!std::isfinite(seconds) || seconds < 0.001 || seconds > kLongestPollSeconds) {
              return "the poll period must be from 0.001 to 86400 seconds";
            }
            return {};
          },
          "SECONDS"))
      ->default_str("5");
  command->add_flag("--debug", options->debug, "trace every FUSE request on standard error");
  command->add_option(
      "--cache", options->cacheFolder,
      "where fetched contents are kept (default: ${XDG_CACHE_HOME:-~/.cache}/norvane)");
  command
      ->add_option("--block", options->block,
                   "the alignment of fetches in bytes, a power of two (files no larger are "
                   "fetched whole)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // A transform runs before the checks, so "1M" arrives here as "1048576".
            long long block = std::stoll(value);
            // A power of two has one bit set, so clearing its lowest bit leaves 0: 8192 & 8191 is
            // 0, but 12288 & 12287 is 8192. Zero would pass that test too; the lower bound
            // excludes it.
            if (block < 4096 || block > (1LL << 30) || (block & (block - 1)) != 0) {
              return "the block must be a power of two from 4096 to 1073741824";
            }
            return {};
          },
          "POWER OF TWO"))
      ->default_str("1M");
  command
      ->add_option("--cache-max", options->cacheMax,
                   "the most disk the cached contents may take, in bytes (K, M, G...); the least "
                   "recently read files go first")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::PositiveNumber)
      ->default_str("10G");
  // The default given here is only help text: without the option, cacheMinFree keeps the value
  // MountOptions gave it. Zero is accepted, unlike for --cache-max.
  command
      ->add_option("--cache-min-free", options->cacheMinFree,
                   "the disk to leave free on the cache's file system, in bytes (K, M, G...)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::NonNegativeNumber)
      ->default_str("5% of the file system");
  command->callback([&selected, options, pollSeconds] {
    // Rounds to whole milliseconds: 2.5 becomes 2500, and the least accepted period, 0.001,
    // becomes 1, so the period is never 0.
    options->pollPeriod = std::chrono::milliseconds(std::llround(*pollSeconds * 1000));
    // Parsing only records the command; the mount starts when `selected` is called with an
    // extension.
    selected = [options](Extension& extension) {
      return mount::runMount(extension, *options, printLine);
    };
  });
}

}  // namespace NorvaneFiles::console
