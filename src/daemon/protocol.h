// The words of the daemon protocol, shared by the extension and the reference daemon. A request
// is one line of compact JSON, an object naming its operation under "op" and carrying the
// daemon's "token"; each answer is one line holding a JSON object, and a refusal is the answer
// {"error": TEXT}.
//
//   "item"    {"id"}          -> {"item": ITEM}
//   "list"    {"id"}          -> {"items": [ITEM, ...]}   "all" lists the working set
//   "changes" {"anchor"}      -> {"items", "deleted", "anchor"}
//   "anchor"                  -> {"anchor"}
//   "fetch"   {"id", "end"}   -> {"arrived"}..., then {"path", "arrived", "item"}
//
// An ITEM is {"id", "parent", "name", "size" (files only), "created"}.
#pragma once

namespace NorvaneFiles::Protocol {

// The operations, under "op".
namespace Op {
inline constexpr const char* kItem = "item";
inline constexpr const char* kList = "list";
inline constexpr const char* kChanges = "changes";
inline constexpr const char* kAnchor = "anchor";
inline constexpr const char* kFetch = "fetch";
}  // namespace Op

// The members of requests, answers and item objects.
namespace Key {
// Requests.
inline constexpr const char* kOp = "op";
inline constexpr const char* kToken = "token";
inline constexpr const char* kId = "id";
inline constexpr const char* kEnd = "end";
inline constexpr const char* kAnchor = "anchor";
// Answers.
inline constexpr const char* kItem = "item";
inline constexpr const char* kItems = "items";
inline constexpr const char* kDeleted = "deleted";
inline constexpr const char* kArrived = "arrived";
inline constexpr const char* kPath = "path";
inline constexpr const char* kError = "error";
// Item objects ("id" as in requests).
inline constexpr const char* kParent = "parent";
inline constexpr const char* kName = "name";
inline constexpr const char* kSize = "size";
inline constexpr const char* kCreated = "created";
}  // namespace Key

// The daemon's ids that name no single file: the origin's root, and (for "list" only) the
// working set.
inline constexpr const char* kRootID = "root";
inline constexpr const char* kWorkingSetID = "all";

// The texts of the daemon's refusals, under "error".
namespace Refused {
inline constexpr const char* kNoSuchItem = "no such item";
inline constexpr const char* kExpired = "expired";
inline constexpr const char* kMalformedRequest = "malformed request";
inline constexpr const char* kRequestTooLong = "request too long";
inline constexpr const char* kWrongToken = "wrong token";
inline constexpr const char* kUnknownOp = "unknown op";
inline constexpr const char* kNotAFolder = "not a folder";
inline constexpr const char* kNotAFile = "not a file";
inline constexpr const char* kFileChanged = "the file changed while it was read";
inline constexpr const char* kTooManyConnections = "too many connections";
}  // namespace Refused

}  // namespace NorvaneFiles::Protocol
