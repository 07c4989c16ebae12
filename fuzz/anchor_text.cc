// The anchor text: a daemon's anchor string becomes a sync anchor of exactly its bytes, and any
// bytes the service hands back as an anchor become text that can be sent as a JSON string.
// The text is the bytes read as UTF-8 with each maximal ill-formed subsequence replaced by
// U+FFFD, which a decoder written here from the Unicode rules (table 3-7) must agree with; it is
// the bytes themselves when they are well-formed, and is what the daemon's answer then gives
// back as the anchor.
#include "enumeration/anchor_text.h"
#include "answer_outcome.h"
#include "daemon/requests.h"
#include "fuzz_input.h"
#include "platform/utf8.h"

using namespace NorvaneFuzz;

namespace {

// The length of the well-formed sequence at the front of `bytes`, or 0 and in `prefix` the
// length of the longest start of one found there (at least 1).
std::size_t sequenceAt(std::string_view bytes, std::size_t& prefix) {
  auto byte = [&](std::size_t i) {
    return static_cast<unsigned>(static_cast<std::uint8_t>(bytes[i]));
  };
  unsigned first = byte(0);
  prefix = 1;
  if (first <= 0x7F) return 1;
  // The ranges each following byte may take, by table 3-7 of the Unicode standard.
  struct Row {
    unsigned firstLow, firstHigh, length, secondLow, secondHigh;
  };
  static constexpr Row rows[] = {
      {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
      {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
      {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
  };
  for (const Row& row : rows) {
    if (first < row.firstLow || first > row.firstHigh) continue;
    std::size_t i = 1;
    for (; i < row.length && i < bytes.size(); ++i) {
      unsigned low = i == 1 ? row.secondLow : 0x80, high = i == 1 ? row.secondHigh : 0xBF;
      if (byte(i) < low || byte(i) > high) break;
    }
    if (i == row.length) return row.length;
    prefix = i;
    return 0;
  }
  return 0;
}

std::string referenceLossy(std::string_view bytes, bool& wellFormed) {
  std::string text;
  wellFormed = true;
  while (!bytes.empty()) {
    std::size_t prefix;
    if (std::size_t length = sequenceAt(bytes, prefix)) {
      text.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      text.append("\xEF\xBF\xBD");
      bytes.remove_prefix(prefix);
      wellFormed = false;
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // A daemon's anchor string is kept as is.
  const NSFileProviderSyncAnchor anchor = syncAnchor(bytes);
  FUZZ_CHECK(anchor.bytes == bytes);

  bool wellFormed;
  const std::string expected = referenceLossy(bytes, wellFormed);
  const std::string text = anchorString(anchor);
  FUZZ_CHECK(text == expected);
  FUZZ_CHECK(isValidUTF8(bytes) == wellFormed);
  FUZZ_CHECK(isValidUTF8(text));
  FUZZ_CHECK(wellFormed == (text == bytes));
  FUZZ_CHECK(anchorString(syncAnchor(text)) == text);

  // The text goes to the daemon as a JSON string, and an answer bearing it gives it back.
  std::string request = writeJSON(changesRequest(anchor));
  FUZZ_CHECK(request.find('\n') == std::string::npos);
  ChangeSet changes = changeSet(answerObject("{\"items\":[]," + request.substr(1)));
  FUZZ_CHECK(changes.anchor == syncAnchor(text));
  FUZZ_CHECK(answerAnchor(answerObject(request)) == syncAnchor(text));
  return 0;
}
