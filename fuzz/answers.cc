// Listing and change-set answers: any answer line, decoded whole (as an answer read at once is)
// and while it arrives in pieces cut where the input says. Both give the same outcome, and a
// decoded answer obeys the rules of its members:
// - the items are, in order, the elements of "items" that make an item;
// - the deletions are the identifiers of "deleted" when it is an array of strings only, else none;
// - the anchor is the bytes of the string "anchor", else the empty anchor.
#include <algorithm>
#include <vector>

#include "answer_outcome.h"
#include "fuzz_input.h"
#include "items/identifiers.h"
#include "items/item.h"

using namespace NorvaneFuzz;

namespace {

void checkDecoded(const json::object& answer) {
  std::vector<ItemPointer> listed = listedItems(answer);
  std::size_t next = 0;
  if (const json::value* items = answer.if_contains("items"); items && items->is_array()) {
    for (const json::value& element : items->get_array()) {
      std::shared_ptr<const Item> item = Item::make(&element);
      if (!item) continue;
      FUZZ_CHECK(next < listed.size());
      FUZZ_CHECK(describeItem(*listed[next++]) == describeItem(*item));
    }
  }
  FUZZ_CHECK(next == listed.size());

  ChangeSet changes = changeSet(answer);
  FUZZ_CHECK(describe(ChangeSet{listed, {}, {}}) ==
             describe(ChangeSet{changes.updatedItems, {}, {}}));

  std::vector<std::string> deleted;
  if (const json::value* ids = answer.if_contains("deleted"); ids && ids->is_array()) {
    const json::array& array = ids->get_array();
    if (std::all_of(array.begin(), array.end(),
                    [](const json::value& id) { return id.is_string(); })) {
      for (const json::value& id : array) {
        std::string text(id.get_string());
        deleted.push_back(text == "root" ? NSFileProviderRootContainerItemIdentifier.rawValue()
                                         : text);
      }
    }
  }
  FUZZ_CHECK(changes.deletedItemIdentifiers.size() == deleted.size());
  for (std::size_t i = 0; i < deleted.size(); ++i) {
    FUZZ_CHECK(changes.deletedItemIdentifiers[i].rawValue() == deleted[i]);
  }

  const json::value* anchor = answer.if_contains("anchor");
  const bool hasAnchor = anchor && anchor->is_string();
  FUZZ_CHECK(answerAnchor(answer).has_value() == hasAnchor);
  std::string anchorBytes = hasAnchor ? std::string(anchor->get_string()) : std::string();
  FUZZ_CHECK(changes.anchor.bytes == anchorBytes);
  if (hasAnchor) FUZZ_CHECK(answerAnchor(answer)->bytes == anchorBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  std::vector<std::uint16_t> cuts(input.byte() % 8);
  for (std::uint16_t& cut : cuts)
    cut = static_cast<std::uint16_t>(input.byte() | input.byte() << 8);
  const std::string_view line = input.rest();

  // Cut points within the line, in order.
  for (std::uint16_t& cut : cuts) cut = line.empty() ? 0 : cut % (line.size() + 1);
  std::sort(cuts.begin(), cuts.end());
  AnswerDecoder decoder;
  std::size_t from = 0;
  for (std::uint16_t cut : cuts) {
    decoder.write(line.substr(from, cut - from));
    from = cut;
  }
  decoder.write(line.substr(from));
  FUZZ_CHECK(decodedOutcome(decoder) == wholeLineOutcome(line));

  try {
    checkDecoded(answerObject(line));
  } catch (const DaemonError&) {
  } catch (const PlatformError&) {
  }
  return 0;
}
