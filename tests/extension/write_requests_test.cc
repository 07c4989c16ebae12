/*
 * Checks that creating, modifying and deleting an item are accepted on the spot, without asking
 * the daemon or writing to the log. The helpers create, modify and deleteItem each start one
 * operation with fixed arguments and return an Outcome filled in by its completion handler. This
 * works because the handler runs on the calling thread before the operation returns, which one of
 * the tests checks by itself. The daemon of the fixture listens only so that a connection would be
 * counted.
 */
#include <gmock/gmock.h>
#include <spdlog/sinks/ostream_sink.h>
#include <set>
#include <sstream>
#include <thread>

#include "extension/extension.h"
#include "items/item_traits.h"
#include "platform/log.h"
#include "support/recording_template_item.h"
#include "support/scripted_daemon.h"

namespace NorvaneFiles {
namespace {

using ::testing::MatchesRegex;
using testing::RecordingTemplateItem;
using testing::ScriptedDaemon;
using testing::TestHome;

// Upper-case 8-4-4-4-12 hex, version nibble 4, RFC 4122 variant nibble 8 to B.
const char kUUIDPattern[] = "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}";

// What the service saw of one write request.
struct Outcome {
  int calls = 0;
  // Starts as an id that belongs to no running thread, so it matches the caller only if the
  // handler has set it.
  std::thread::id thread;
  ItemPointer item;
  // This default and those of shouldFetchContent and error are the opposite of what an accepted
  // change reports: all fields pending, a fetch wanted and an error set. A handler that never ran
  // cannot pass for a success.
  NSFileProviderItemFields pendingFields{~0ul};
  bool shouldFetchContent = true;
  std::optional<NSError> error{NSError{"unset", 0, {}}};
  bool returnedBeforeCompletion = false;
  std::shared_ptr<NSProgress> progress;  // what the operation returned
};

// The handler keeps a reference to the caller's Outcome, so it has to run before that object goes
// out of scope. create and modify meet this because the operations complete before they return.
WriteCompletionHandler recordInto(Outcome& outcome) {
  return [&outcome](ItemPointer item, NSFileProviderItemFields pending, bool fetch,
                    std::optional<NSError> error) {
    ++outcome.calls;
    outcome.thread = std::this_thread::get_id();
    // progress is assigned only when the operation has returned. If it is already set here, the
    // return came before the completion.
    outcome.returnedBeforeCompletion = outcome.progress != nullptr;
    outcome.item = std::move(item);
    outcome.pendingFields = pending;
    outcome.shouldFetchContent = fetch;
    outcome.error = std::move(error);
  };
}

// A contents file that does not exist: the write requests never open it.
const std::optional<std::filesystem::path> kContents{"/nonexistent/norvane/contents"};

// Passes the same fields, contents path and options on each call, so that results differ only
// through the template.
Outcome create(Extension& extension, const NSFileProviderItem& itemTemplate) {
  Outcome outcome;
  outcome.progress = extension.createItemBasedOnTemplate(
      itemTemplate, ItemFields::filename | ItemFields::contents, kContents,
      CreateItemOptions::mayAlreadyExist, NSFileProviderRequest{}, recordInto(outcome));
  return outcome;
}

// Here the item already carries the changed values, and the changed field named is filename. The
// base version is a fixed text that does not match the version of the items.
Outcome modify(Extension& extension, const NSFileProviderItem& item) {
  Outcome outcome;
  outcome.progress = extension.modifyItem(
      item, NSFileProviderItemVersion("base", "base"), ItemFields::filename, kContents,
      ModifyItemOptions::mayAlreadyExist, NSFileProviderRequest{}, recordInto(outcome));
  return outcome;
}

// The completion of a deletion carries only an error, so item, pendingFields and
// shouldFetchContent keep their defaults and expectAccepted does not apply to this Outcome.
Outcome deleteItem(Extension& extension, const NSFileProviderItemIdentifier& identifier) {
  Outcome outcome;
  outcome.progress = extension.deleteItemWithIdentifier(
      identifier, NSFileProviderItemVersion("base", "base"), DeleteItemOptions::recursive,
      NSFileProviderRequest{}, [&outcome](std::optional<NSError> error) {
        ++outcome.calls;
        outcome.thread = std::this_thread::get_id();
        outcome.returnedBeforeCompletion = outcome.progress != nullptr;
        outcome.error = std::move(error);
      });
  return outcome;
}

// The completion of a creation or modification that accepted the change as it stands.
void expectAccepted(const Outcome& outcome) {
  EXPECT_EQ(outcome.calls, 1);
  // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore check
  // the item again before they dereference it.
  ASSERT_NE(outcome.item, nullptr);
  EXPECT_TRUE(outcome.pendingFields.isEmpty());
  EXPECT_FALSE(outcome.shouldFetchContent);
  EXPECT_EQ(outcome.error, std::nullopt);
}

class WriteRequestsTest : public ::testing::Test {
 protected:
  // A daemon that listens, so that any connection attempt would be seen.
  TestHome home;
  ScriptedDaemon daemon{home};
  Extension extension{NSFileProviderDomain{"test", "Test"}};
};

TEST_F(WriteRequestsTest, CreationEchoesTheTemplateUnderANewUUID) {
  RecordingTemplateItem itemTemplate;
  // The template offers a creation date and a version of its own, yet neither may reach the
  // created item: the checks below want no creation date and firstVersion().
  itemTemplate.implemented = {ItemMember::contentType, ItemMember::documentSize,
                              ItemMember::creationDate, ItemMember::itemVersion};
  // Not in the form of a UUID, so an identifier taken over from the template would fail the
  // pattern.
  itemTemplate.identifier = "template-own";
  itemTemplate.name = "report.pdf";
  itemTemplate.type = *UTType::withIdentifier("com.adobe.pdf");
  itemTemplate.size = 512;
  Outcome outcome = create(extension, itemTemplate);
  expectAccepted(outcome);
  ASSERT_NE(outcome.item, nullptr);
  const NSFileProviderItem& item = *outcome.item;
  EXPECT_THAT(item.itemIdentifier().rawValue(), MatchesRegex(kUUIDPattern));
  // The test sets no parent, so "folder-1" is what RecordingTemplateItem starts with.
  EXPECT_EQ(item.parentItemIdentifier().rawValue(), "folder-1");
  EXPECT_EQ(item.filename(), "report.pdf");
  EXPECT_EQ(item.contentType().identifier(), "com.adobe.pdf");
  EXPECT_EQ(item.documentSize(), 512);
  EXPECT_FALSE(item.respondsTo(ItemMember::creationDate));
  EXPECT_FALSE(item.respondsTo(ItemMember::contentModificationDate));
  // 6 is the value for a file; a folder would have 7.
  EXPECT_EQ(item.fileSystemFlags().rawValue, 6u);
  EXPECT_EQ(item.itemVersion(), firstVersion());
}

TEST_F(WriteRequestsTest, EveryCreationGetsAUUIDOfItsOwn) {
  RecordingTemplateItem itemTemplate;
  std::set<std::string> identifiers;
  const int creations = 64;
  for (int i = 0; i < creations; ++i) {
    Outcome outcome = create(extension, itemTemplate);
    ASSERT_NE(outcome.item, nullptr);
    std::string identifier = outcome.item->itemIdentifier().rawValue();
    EXPECT_THAT(identifier, MatchesRegex(kUUIDPattern));
    // A set drops duplicates, so it reaches 64 entries only if all 64 identifiers differ, although
    // they come from the same template.
    identifiers.insert(identifier);
  }
  EXPECT_EQ(identifiers.size(), static_cast<std::size_t>(creations));
}

TEST_F(WriteRequestsTest, ARenameKeepsTheItemsIdentifier) {
  RecordingTemplateItem item;  // the item with the user's rename applied
  item.identifier = "doc-7";
  item.parent = "folder-2";
  item.name = "renamed.txt";
  // contentType is left out on purpose. The modified item must then be plain data, even though its
  // name ends in .txt.
  item.implemented = {ItemMember::documentSize};
  item.size = 12;
  Outcome outcome = modify(extension, item);
  expectAccepted(outcome);
  ASSERT_NE(outcome.item, nullptr);
  EXPECT_EQ(outcome.item->itemIdentifier().rawValue(), "doc-7");
  EXPECT_EQ(outcome.item->parentItemIdentifier().rawValue(), "folder-2");
  EXPECT_EQ(outcome.item->filename(), "renamed.txt");
  EXPECT_EQ(outcome.item->contentType(), UTType::data());
  EXPECT_EQ(outcome.item->documentSize(), 12);
}

TEST_F(WriteRequestsTest, DeletionSucceedsForAnyIdentifier) {
  // The root, the working set, an empty identifier and an unknown one all succeed: a deletion does
  // not check that the item exists or may be deleted.
  for (const auto& identifier :
       {NSFileProviderRootContainerItemIdentifier, NSFileProviderWorkingSetContainerItemIdentifier,
        NSFileProviderItemIdentifier(""), NSFileProviderItemIdentifier("no-such-item")}) {
    Outcome outcome = deleteItem(extension, identifier);
    EXPECT_EQ(outcome.calls, 1) << identifier.rawValue();
    EXPECT_EQ(outcome.error, std::nullopt) << identifier.rawValue();
  }
}

TEST_F(WriteRequestsTest, CompletesOnceOnTheCallingThreadThenReturnsAFreshPlainProgress) {
  RecordingTemplateItem itemTemplate;
  // The names only label failures. Each function builds a new Outcome, so calls must be 1 every
  // time and does not add up.
  const std::pair<const char*, std::function<Outcome()>> operations[] = {
      {"create", [&] { return create(extension, itemTemplate); }},
      {"modify", [&] { return modify(extension, itemTemplate); }},
      {"delete", [&] { return deleteItem(extension, NSFileProviderItemIdentifier("doc-7")); }},
  };
  std::vector<std::shared_ptr<NSProgress>> progresses;  // all kept alive, so none share an address
  for (const auto& [name, operation] : operations) {
    // Two calls of each operation show that a progress is not reused by the same operation, nor
    // shared between different ones.
    for (int call = 0; call < 2; ++call) {
      Outcome outcome = operation();
      EXPECT_EQ(outcome.calls, 1) << name;
      EXPECT_EQ(outcome.thread, std::this_thread::get_id()) << name;
      EXPECT_FALSE(outcome.returnedBeforeCompletion) << name;
      ASSERT_NE(outcome.progress, nullptr) << name;
      const NSProgress& progress = *outcome.progress;
      // Zero units, no kind and no file count: the progress describes no work, since everything is
      // done by the time it is returned.
      EXPECT_EQ(progress.totalUnitCount(), 0) << name;
      EXPECT_EQ(progress.completedUnitCount(), 0) << name;
      EXPECT_EQ(progress.kind(), std::nullopt) << name;
      EXPECT_EQ(progress.fileTotalCount(), std::nullopt) << name;
      EXPECT_FALSE(progress.isCancelled()) << name;
      progresses.push_back(outcome.progress);
    }
  }
  // The set compares the pointers by address. Three operations called twice give six entries, and
  // one shared progress would make it five.
  EXPECT_EQ(std::set(progresses.begin(), progresses.end()).size(), progresses.size());
}

TEST_F(WriteRequestsTest, NoChangeReachesTheDaemonOrTheLog) {
  // The sink writes into this stream by reference, so the stream has to outlive the sink's time in
  // the log destination.
  std::ostringstream records;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(records);
  logDestination().add_sink(sink);
  RecordingTemplateItem itemTemplate;
  create(extension, itemTemplate);
  modify(extension, itemTemplate);
  deleteItem(extension, NSFileProviderItemIdentifier("doc-7"));
  // Taken out before the checks and before records goes out of scope; otherwise later log output
  // would go to a stream that no longer exists.
  logDestination().remove_sink(sink);
  EXPECT_EQ(daemon.connectionCount(), 0u);
  EXPECT_EQ(records.str(), "");
}

}  // namespace
}  // namespace NorvaneFiles
