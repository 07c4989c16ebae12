// norvane-files fetch ID [--range LOCATION:LENGTH --align N] [--cancel-after-ms MS]
//                        [--temporary-directory DIR]
// One content fetch, whole or by range, printed once it completes as
// {"completion": {"url", "item", ["range", "flags",] "error", "progress"}}. While it runs, a
// progress bar is drawn on standard error when that is a terminal.
#include <charconv>
#include <chrono>
#include <future>
#include <optional>

#include "command.h"
#include "platform/file_manager.h"
#include "printing.h"
#include "progress_bar.h"

namespace NorvaneFiles::console {
namespace {

// A year: longer delays would not fit the steady clock's range once added to now.
constexpr std::int64_t kLongestCancelDelayMs = std::int64_t{365} * 24 * 3600 * 1000;

struct FetchOptions {
  std::string id;
  std::string range;  // LOCATION:LENGTH, empty for the whole item
  std::int64_t alignment = 0;
  std::optional<std::int64_t> cancelAfterMs;
  std::optional<std::string> temporaryDirectory;
};

std::optional<NSRange> parseRange(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  NSRange range;
  auto number = [](std::string_view digits, std::int64_t& out) {
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return error == std::errc() && end == digits.data() + digits.size() && !digits.empty();
  };
  if (!number(text.substr(0, colon), range.location) ||
      !number(text.substr(colon + 1), range.length)) {
    return std::nullopt;
  }
  return range;
}

// Waits for the completion on the console thread, redrawing the bar and cancelling the
// progress object once the cancel delay has passed.
json::object awaitCompletion(std::future<json::object> done, NSProgress& progress,
                             std::optional<std::int64_t> cancelAfterMs) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kRedraw = std::chrono::milliseconds(100);
  ProgressBar bar;
  // When to cancel; `never` once cancelled, or when no cancel was asked for.
  constexpr Clock::time_point never = Clock::time_point::max();
  Clock::time_point cancelAt =
      cancelAfterMs ? Clock::now() + std::chrono::milliseconds(*cancelAfterMs) : never;
  while (bar.shown() || cancelAt != never) {
    auto wait = bar.shown() ? kRedraw : Clock::duration::max();
    if (cancelAt != never) wait = std::min<Clock::duration>(wait, cancelAt - Clock::now());
    if (done.wait_for(wait) == std::future_status::ready) break;
    if (cancelAt != never && Clock::now() >= cancelAt) {
      progress.cancel();
      cancelAt = never;
    }
    bar.draw(progress);
  }
  bar.erase();
  return done.get();
}

json::value urlJSON(const std::optional<NSURL>& url) {
  return url ? printable(url->string()) : json::value(nullptr);
}

int run(const FetchOptions& options, Extension& extension) {
  if (options.temporaryDirectory) {
    NSFileManager::defaultManager().setTemporaryDirectory(*options.temporaryDirectory);
  }
  // Shared with the completion handler, which may still be leaving set_value when the console
  // thread has already taken the result.
  auto done = std::make_shared<std::promise<json::object>>();
  std::future<json::object> completed = done->get_future();
  const NSFileProviderItemIdentifier identifier(options.id);
  std::shared_ptr<NSProgress> progress;
  if (auto range = parseRange(options.range)) {
    progress = extension.fetchPartialContentsForItemWithIdentifier(
        identifier, nullptr, NSFileProviderRequest{}, *range, options.alignment,
        NSFileProviderFetchContentsOptions{},
        [done](std::optional<NSURL> url, ItemPointer item, NSRange delivered,
               NSFileProviderMaterializationFlags flags, std::optional<NSError> error) {
          done->set_value(
              {{"url", urlJSON(url)},
               {"item", itemJSON(item)},
               {"range", {{"location", delivered.location}, {"length", delivered.length}}},
               {"flags", flags.rawValue},
               {"error", errorJSON(error)}});
        });
  } else {
    progress = extension.fetchContentsForItemWithIdentifier(
        identifier, nullptr, NSFileProviderRequest{},
        [done](std::optional<NSURL> url, ItemPointer item, std::optional<NSError> error) {
          done->set_value(
              {{"url", urlJSON(url)}, {"item", itemJSON(item)}, {"error", errorJSON(error)}});
        });
  }
  json::object completion = awaitCompletion(std::move(completed), *progress, options.cancelAfterMs);
  const bool failed = !completion.at("error").is_null();
  completion["progress"] = progressJSON(*progress);
  printLine({{"completion", std::move(completion)}});
  return failed ? 1 : 0;
}

}  // namespace

void addFetchCommand(CLI::App& app, Command& selected) {
  auto* command = app.add_subcommand("fetch", "Fetch an item's contents as the service would");
  auto options = std::make_shared<FetchOptions>();
  command->add_option("ID", options->id, "the item identifier")->required();
  auto* range = command->add_option("--range", options->range, "fetch only this range of bytes")
                    ->type_name("LOCATION:LENGTH")
                    ->check(CLI::Validator(
                        [](std::string& text) {
                          return parseRange(text) ? std::string() : "expected LOCATION:LENGTH";
                        },
                        "LOCATION:LENGTH"));
  command->add_option("--align", options->alignment, "widen the range to multiples of N bytes")
      ->type_name("N")
      ->needs(range);
  command
      ->add_option("--cancel-after-ms", options->cancelAfterMs,
                   "cancel the progress object this many milliseconds after the call returned")
      ->type_name("MS")
      ->check(CLI::Range(std::int64_t{0}, kLongestCancelDelayMs));
  command
      ->add_option("--temporary-directory", options->temporaryDirectory,
                   "the folder for staging files (default: $TMPDIR or /tmp)")
      ->type_name("DIR");
  command->callback([&selected, options] {
    selected = [options](Extension& extension) { return run(*options, extension); };
  });
}

}  // namespace NorvaneFiles::console
