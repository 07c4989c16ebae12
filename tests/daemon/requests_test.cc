/*
 * Checks how a container identifier becomes the id sent to the daemon and how each request builder
 * lays out its JSON object. The first table calls listID directly. The second compares whole
 * objects, so it also shows that the builders put the root and the working set under those same
 * ids. Nothing is sent, so no daemon has to run.
 */
#include "daemon/requests.h"

#include <gmock/gmock.h>

#include <cstdint>

namespace NorvaneFiles {
namespace {

const NSFileProviderItemIdentifier kFolder{"folder-7"};

TEST(RequestsTest, ListIDNamesTheWorkingSetAndTheRootAndPassesOthersThrough) {
  struct Case {
    NSFileProviderItemIdentifier container;
    const char* id;
  };
  // Only the two system containers are renamed. The rest is compared exactly, so "Root" stays
  // "Root" and an empty identifier stays empty, while a plain "root" ends up with the same id as
  // the root container.
  const Case cases[] = {
      {NSFileProviderWorkingSetContainerItemIdentifier, "all"},
      {NSFileProviderRootContainerItemIdentifier, "root"},
      {kFolder, "folder-7"},
      {NSFileProviderItemIdentifier("root"), "root"},
      {NSFileProviderItemIdentifier("all"), "all"},
      {NSFileProviderItemIdentifier("Root"), "Root"},
      {NSFileProviderItemIdentifier(""), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(listID(c.container), c.id) << c.container.rawValue();
}

// Each request is exactly the object below: no token (the daemon link adds it), no other member.
TEST(RequestsTest, EachRequestIsItsOperationAndItsMembers) {
  struct Case {
    const char* name;
    json::object request;
    json::object expected;
  };
  const std::int64_t maxEnd = INT64_MAX;
  // JSON text has to be UTF-8, so the lone byte 0xFF in an anchor comes out as the replacement
  // character U+FFFD, the three bytes EF BF BD.
  const Case cases[] = {
      {"item of a file", itemRequest(kFolder), {{"op", "item"}, {"id", "folder-7"}}},
      {"item of the root",
       itemRequest(NSFileProviderRootContainerItemIdentifier),
       {{"op", "item"}, {"id", "root"}}},
      {"list of the working set",
       listRequest(NSFileProviderWorkingSetContainerItemIdentifier),
       {{"op", "list"}, {"id", "all"}}},
      {"list of the root",
       listRequest(NSFileProviderRootContainerItemIdentifier),
       {{"op", "list"}, {"id", "root"}}},
      {"list of a folder", listRequest(kFolder), {{"op", "list"}, {"id", "folder-7"}}},
      {"changes", changesRequest({"X:1"}), {{"op", "changes"}, {"anchor", "X:1"}}},
      {"changes since the empty anchor", changesRequest({""}), {{"op", "changes"}, {"anchor", ""}}},
      {"changes since bytes that are not UTF-8",
       changesRequest({"a\xff"}),
       {{"op", "changes"}, {"anchor", "a\xEF\xBF\xBD"}}},
      {"anchor", anchorRequest(), {{"op", "anchor"}}},
      {"fetch of the whole file",
       fetchRequest(kFolder, 0),
       {{"op", "fetch"}, {"id", "folder-7"}, {"end", 0}}},
      {"fetch of the root",
       fetchRequest(NSFileProviderRootContainerItemIdentifier, 10),
       {{"op", "fetch"}, {"id", "root"}, {"end", 10}}},
      {"fetch up to the largest end",
       fetchRequest(kFolder, maxEnd),
       {{"op", "fetch"}, {"id", "folder-7"}, {"end", maxEnd}}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.request, c.expected) << c.name;
}

}  // namespace
}  // namespace NorvaneFiles
