// What an answer line gives the extension, in a form two readings of it can be compared by: the
// items, deletions and anchor of its change set, the members kept beside the items, or the
// failure it raises.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/daemon_error.h"
#include "daemon/daemon_request.h"
#include "enumeration/enumeration_answers.h"
#include "enumeration/streamed_answer.h"
#include "platform/json.h"
#include "platform/ns_error.h"

namespace NorvaneFuzz {

using namespace NorvaneFiles;

// Equal JSON values, a NaN equal to a NaN (a number such as 0e400 reads as NaN).
inline bool sameJSON(const json::object& x, const json::object& y);
inline bool sameJSON(const json::value& a, const json::value& b) {
  if (a.is_double() && b.is_double()) {
    return a.get_double() == b.get_double() ||
           (std::isnan(a.get_double()) && std::isnan(b.get_double()));
  }
  if (a.is_array() && b.is_array()) {
    const json::array &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameJSON(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) return sameJSON(a.get_object(), b.get_object());
  return a == b;
}

inline bool sameJSON(const json::object& x, const json::object& y) {
  if (x.size() != y.size()) return false;
  for (const auto& member : x) {
    const json::value* other = y.if_contains(member.key());
    if (!other || !sameJSON(member.value(), *other)) return false;
  }
  return true;
}

struct AnswerOutcome {
  std::string description;  // the change set, or the failure
  json::object members;     // the answer's members but "items"

  friend bool operator==(const AnswerOutcome& a, const AnswerOutcome& b) {
    return a.description == b.description && sameJSON(a.members, b.members);
  }
};

inline std::string describeItem(const NSFileProviderItem& item) {
  std::string out = item.itemIdentifier().rawValue();
  out += '|' + item.parentItemIdentifier().rawValue() + '|' + item.filename() + '|';
  out += item.documentSize() ? std::to_string(*item.documentSize()) : "-";
  out += '|';
  if (item.creationDate()) {
    double seconds = secondsSince1970(*item.creationDate());
    out.append(reinterpret_cast<const char*>(&seconds), sizeof seconds);
  } else {
    out += '-';
  }
  out += '|' + item.contentType().identifier() + '\n';
  return out;
}

inline std::string describe(const ChangeSet& changes) {
  std::string out;
  for (const ItemPointer& item : changes.updatedItems) {
    out += "item " + describeItem(*item);
  }
  for (const auto& id : changes.deletedItemIdentifiers) out += "deleted " + id.rawValue() + "\n";
  out += "anchor " + changes.anchor.bytes + "\n";
  return out;
}

// What `read` gives, or the failure it raises described; anything but the link's two failures
// is a fault and goes on.
template <class Read>
AnswerOutcome outcomeOf(Read read) {
  try {
    return read();
  } catch (const DaemonError& error) {
    return {"DaemonError " + std::to_string(static_cast<int>(error.kind())) + " " + error.message(),
            {}};
  } catch (const PlatformError& error) {
    // A line that is not JSON is the same failure however it was cut; the reader's account of
    // what broke may differ where a cut fell inside an escape (a lone surrogate is "illegal
    // leading" whole and "illegal trailing" when cut), so only that it is not JSON is compared.
    std::string description = error.error().userInfo.at(NSLocalizedDescriptionKey);
    if (description.starts_with("not JSON")) description = "not JSON";
    return {"PlatformError " + error.error().domain + " " + std::to_string(error.error().code) +
                " " + description,
            {}};
  }
}

// The line read whole, as next() reads an answer, then decoded.
inline AnswerOutcome wholeLineOutcome(std::string_view line) {
  return outcomeOf([&] {
    json::object answer = answerObject(line);
    AnswerOutcome outcome{describe(changeSet(answer)), answer};
    outcome.members.erase("items");
    return outcome;
  });
}

// The answer decoder's result once the line has ended.
inline AnswerOutcome decodedOutcome(AnswerDecoder& decoder) {
  return outcomeOf([&] {
    StreamedAnswer answer = decoder.finish();
    json::object members = answer.members;
    return AnswerOutcome{describe(changeSet(answer.members, std::move(answer.items))),
                         std::move(members)};
  });
}

}  // namespace NorvaneFuzz
