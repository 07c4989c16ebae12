/*
 * Checks how providerError translates a captured exception, with or without the identifier of the
 * item concerned, into the NSError given to the service, and what it logs on the way. The table
 * goes through unreachable daemons, refusals and platform errors; the second test passes
 * exceptions of other kinds.
 */
#include "extension/provider_error.h"

#include <gmock/gmock.h>

#include "daemon/daemon_error.h"
#include "support/log_recorder.h"

namespace NorvaneFiles {
namespace {

using testing::LogRecord;
using testing::LogRecorder;

// Wraps an error under its own type, so one table field can hold both DaemonError and
// PlatformError.
template <class E>
std::exception_ptr failure(E error) {
  return std::make_exception_ptr(std::move(error));
}

TEST(ProviderErrorTest, TranslationTableAndItsLogRecords) {
  const NSFileProviderItemIdentifier id("17");
  // Serves as both the thrown and the expected error: a PlatformError must give back the NSError
  // it carries, user info included, and log nothing.
  const NSError readError{NSCocoaErrorDomain, NSPropertyListReadCorruptError, {{"k", "v"}}};
  struct Case {
    std::string name;
    std::exception_ptr error;
    // Decides the outcome of "no such item": -1005 has to name the missing item, so without an
    // identifier the refusal falls back to 256 with its text as the description.
    std::optional<NSFileProviderItemIdentifier> item;
    NSError expected;
    std::vector<LogRecord> logged;
  };
  // Refusal texts are matched exactly, so "No such item" with a capital is an ordinary refusal.
  // "expired" gives -1002 with or without an item and leaves no record. Other refusals put their
  // text unchanged into both the description and the log, even when it is empty or looks like a
  // format string.
  const std::vector<Case> cases = {
      {"unreachable",
       failure(DaemonError::unreachable("the daemon is not running")),
       id,
       {NSFileProviderErrorDomain, -1004, {}},
       {{"error", "extension", "daemon unreachable: the daemon is not running"}}},
      {"unreachable without item",
       failure(DaemonError::unreachable("the daemon does not answer")),
       std::nullopt,
       {NSFileProviderErrorDomain, -1004, {}},
       {{"error", "extension", "daemon unreachable: the daemon does not answer"}}},
      {"no such item with item",
       failure(DaemonError::refused("no such item")),
       id,
       {NSFileProviderErrorDomain,
        -1005,
        {{"NSFileProviderErrorNonExistentItemIdentifierKey", "17"}}},
       {}},
      {"no such item without item",
       failure(DaemonError::refused("no such item")),
       std::nullopt,
       {NSCocoaErrorDomain, 256, {{"NSLocalizedDescriptionKey", "no such item"}}},
       {{"error", "extension", "daemon refused: no such item"}}},
      {"case matters",
       failure(DaemonError::refused("No such item")),
       id,
       {NSCocoaErrorDomain, 256, {{"NSLocalizedDescriptionKey", "No such item"}}},
       {{"error", "extension", "daemon refused: No such item"}}},
      {"expired with item",
       failure(DaemonError::refused("expired")),
       id,
       {NSFileProviderErrorDomain, -1002, {}},
       {}},
      {"expired without item",
       failure(DaemonError::refused("expired")),
       std::nullopt,
       {NSFileProviderErrorDomain, -1002, {}},
       {}},
      {"empty refusal",
       failure(DaemonError::refused("")),
       id,
       {NSCocoaErrorDomain, 256, {{"NSLocalizedDescriptionKey", ""}}},
       {{"error", "extension", "daemon refused: "}}},
      {"placeholder text is logged as it is",
       failure(DaemonError::refused("%{public}s %d")),
       id,
       {NSCocoaErrorDomain, 256, {{"NSLocalizedDescriptionKey", "%{public}s %d"}}},
       {{"error", "extension", "daemon refused: %{public}s %d"}}},
      {"platform error unchanged", failure(PlatformError(readError)), id, readError, {}},
  };
  for (const Case& c : cases) {
    // Starts empty for each case, so records of earlier rows cannot mix in.
    LogRecorder log;
    EXPECT_EQ(providerError(c.error, c.item), c.expected) << c.name;
    EXPECT_EQ(log.records(), c.logged) << c.name;
  }
}

TEST(ProviderErrorTest, AnyOtherFailureBecomesAnErrorNotACrash) {
  // Called without an item, which is optional. The text of a standard exception becomes the
  // description.
  NSError error = providerError(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(error.domain, NSCocoaErrorDomain);
  EXPECT_EQ(error.userInfo.at(NSLocalizedDescriptionKey), "boom");
  // An int has no what() to take a text from, so only the domain is checked.
  EXPECT_EQ(providerError(std::make_exception_ptr(42)).domain, NSCocoaErrorDomain);
}

}  // namespace
}  // namespace NorvaneFiles
