// Decoding a listing or change set as it arrives must give exactly what parsing the whole line
// and then decoding it gives: the same items, members and failures, wherever the line is cut
// into reads.
#include "enumeration/streamed_answer.h"

#include <gmock/gmock.h>

#include <sstream>

#include "daemon/daemon_error.h"
#include "enumeration/enumeration_answers.h"
#include "platform/ns_error.h"

namespace NorvaneFiles::testing {
namespace {

std::string describe(const ChangeSet& changes) {
  std::ostringstream out;
  for (const ItemPointer& item : changes.updatedItems) {
    out << "item " << item->itemIdentifier().rawValue() << "|"
        << item->parentItemIdentifier().rawValue() << "|" << item->filename() << "|"
        << (item->documentSize() ? std::to_string(*item->documentSize()) : "-") << "|"
        << (item->creationDate() ? std::to_string(secondsSince1970(*item->creationDate())) : "-")
        << "|" << item->contentType().identifier() << "\n";
  }
  for (const auto& id : changes.deletedItemIdentifiers) out << "deleted " << id.rawValue() << "\n";
  out << "anchor " << changes.anchor.bytes << "\n";
  return out.str();
}

std::string describeFailure() {
  try {
    throw;
  } catch (const DaemonError& error) {
    return "DaemonError " + std::to_string(static_cast<int>(error.kind())) + " " + error.message();
  } catch (const PlatformError& error) {
    return "PlatformError " + error.error().domain + " " + std::to_string(error.error().code) +
           " " + error.error().userInfo.at(NSLocalizedDescriptionKey);
  }
}

// What the whole line gives when parsed at once and then decoded, as answers were read before.
std::string wholeLineOutcome(std::string_view line) {
  try {
    json::value value = parseJSON(line);
    json::object* object = value.if_object();
    if (!object) throw DaemonError::refused(kAnswerNotAnObject);
    if (const json::string* error = asString(member(*object, "error"))) {
      throw DaemonError::refused(std::string(*error));
    }
    return describe(changeSet(*object));
  } catch (...) {
    return describeFailure();
  }
}

// What the decoder gives when the line arrives in these pieces.
std::string streamedOutcome(const std::vector<std::string_view>& pieces) {
  try {
    AnswerDecoder decoder;
    for (std::string_view piece : pieces) decoder.write(piece);
    StreamedAnswer answer = decoder.finish();
    return describe(changeSet(answer.members, std::move(answer.items)));
  } catch (...) {
    return describeFailure();
  }
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::vector<std::string>& answerLines() {
  static const std::vector<std::string> lines = {
      // Items, in order, undecodable ones dropped.
      R"({"items":[{"id":"a","parent":"root","name":"x.pdf","size":5,"created":1.5},5,{"id":"b"},)"
      R"({"id":"c","parent":"p","name":"folder"},null,[],"s"]})",
      // Equal keys: the last wins, in items and in the answer.
      R"({"items":[{"id":"a","id":"b","parent":"r","name":"n","size":1,"size":"x"}],)"
      R"("items":[{"id":"z","parent":"r","name":"m.txt","size":2}]})",
      R"({"items":[{"id":"a","parent":"r","name":"n"}],"items":5})",
      R"({"items":[{"id":"a","parent":"r","name":"old","name":"new.txt","size":3,"size":4.0}]})",
      R"({"items":[{"id":"a","parent":"r","name":"n","id":7}]})",
      // Nested values inside items, and "items" below the top level.
      R"({"items":[{"id":{"x":1},"parent":"r","name":"n"},{"id":"q","parent":"r","name":"n",)"
      R"("size":[1],"created":{"a":[{"id":"no"}]},"extra":[{"id":"no","parent":"r","name":"n"}]}]})",
      R"({"x":{"items":[{"id":"a","parent":"r","name":"n"}]},"y":[{"items":[]}]})",
      // Escapes, non-ASCII text, numbers of every form.
      R"({"items":[{"id":"\u00e9\"\\","parent":"r\/s","name":"a\\b.TXT","size":12.0},)"
      R"({"id":"s1","parent":"r","name":"f","size":1e3,"created":-2.5e-1},)"
      R"({"id":"s2","parent":"r","name":"f","size":18446744073709551615},)"
      R"({"id":"s3","parent":"r","name":"f","size":9223372036854775807,"created":1700000000},)"
      R"({"id":"s4","parent":"r","name":"f","size":-1,"created":true},)"
      R"({"id":"s5","parent":"r","name":"f","size":1.5,"created":null},)"
      R"({"id":"s6","parent":"r","name":"f","size":true},)"
      R"({"id":"s7","parent":"r","name":"ファイル.jpg","size":9.2233720368547758e18}]})",
      // Change sets.
      R"({"items":[],"deleted":["a","root"],"anchor":"X:1"})",
      R"({"deleted":["a",5],"anchor":7,"items":[{"id":"a","parent":"r","name":"n"}]})",
      R"({})",
      R"(  {"anchor":""}  )",
      // Refusals, wherever the "error" string stands.
      R"({"items":[{"id":"a","parent":"r","name":"n"}],"error":"busy"})",
      R"({"error":"first","items":[],"error":"second"})",
      R"({"error":5,"items":[]})",
      R"({"error":"x","error":null})",
      // Not an object, not JSON, faults deep in the line, bytes after the object.
      R"([{"id":"a","parent":"r","name":"n"}])",
      R"(5)",
      R"("text")",
      "",
      "   ",
      R"({"items":[{"id":"a","parent":"r","name":"n"} x]})",
      R"({"items":[)",
      R"({"items":[{"id":"a","parent":"r","name":"n"}],"anchor":tru})",
      R"({} x)",
      R"({}{})",
      R"({"items":[]} [])",
      "{\"items\":[{\"id\":\"a\xff\",\"parent\":\"r\",\"name\":\"n\"}]}",
      R"({"items":[{"id":"a","parent":"r","name":"n","deep":)" + nested(600) + "}]}",
      R"({"items":[{"id":"a","parent":"r","name":"n","deep":)" + nested(400) + "}]}",
  };
  return lines;
}

TEST(StreamedAnswerTest, AnyLineGivesWhatTheWholeLineGives) {
  for (const std::string& line : answerLines()) {
    const std::string expected = wholeLineOutcome(line);
    EXPECT_EQ(streamedOutcome({line}), expected) << line.substr(0, 200);
    // Cut at every byte boundary into two reads.
    for (std::size_t cut = 0; cut <= line.size(); ++cut) {
      std::string_view text(line);
      ASSERT_EQ(streamedOutcome({text.substr(0, cut), text.substr(cut)}), expected)
          << "cut at " << cut << " of " << line.substr(0, 200);
    }
    // And one byte per read.
    std::vector<std::string_view> bytes;
    for (std::size_t at = 0; at < line.size(); ++at)
      bytes.push_back(std::string_view(line).substr(at, 1));
    EXPECT_EQ(streamedOutcome(bytes), expected) << "byte by byte: " << line.substr(0, 200);
  }
}

TEST(StreamedAnswerTest, TheCasesCoverItemsRefusalsAndFaults) {
  // The table above is only worth its equality if its lines reach every outcome.
  std::set<std::string> kinds;
  for (const std::string& line : answerLines()) {
    std::string outcome = wholeLineOutcome(line);
    kinds.insert(outcome.substr(0, outcome.find(' ')));
  }
  EXPECT_THAT(kinds, ::testing::IsSupersetOf({"item", "anchor", "DaemonError", "PlatformError"}));
  EXPECT_EQ(wholeLineOutcome(answerLines()[0]),
            "item a|NSFileProviderRootContainerItemIdentifier|x.pdf|5|1.500000|com.adobe.pdf\n"
            "item c|p|folder|-|-|public.folder\n"
            "anchor \n");
}

}  // namespace
}  // namespace NorvaneFiles::testing
