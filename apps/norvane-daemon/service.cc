#include "service.h"

#include <chrono>

#include "daemon/protocol.h"
#include "platform/json.h"
#include "refusal.h"
#include "request.h"

namespace NorvaneDaemon {
namespace {

using NorvaneFiles::asString;
using NorvaneFiles::member;
namespace Key = NorvaneFiles::Protocol::Key;

// How long a fetch's copy stays in use after its final answer, waiting for the client to close.
constexpr Connection::Clock::duration kCopyHoldLimit = std::chrono::minutes(10);
namespace Op = NorvaneFiles::Protocol::Op;

json::array itemArray(const Snapshot& snapshot, const std::vector<std::string>& ids) {
  json::array items;
  for (const std::string& id : ids) items.push_back(itemObject(snapshot.entries.at(id)));
  return items;
}

// Every item but the root, each folder before what it holds.
std::vector<std::string> workingSet(const Snapshot& snapshot) {
  std::vector<std::string> ids;
  std::vector<std::string> pending{kRootID};
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    auto children = snapshot.children.find(folder);
    if (children == snapshot.children.end()) continue;
    for (const std::string& id : children->second) {
      ids.push_back(id);
      if (!snapshot.entries.at(id).isFile) pending.push_back(id);
    }
  }
  return ids;
}

}  // namespace

Service::Service(Tree& tree, Fetcher& fetcher, std::string token)
    : tree_(tree), fetcher_(fetcher), token_(std::move(token)) {}

void Service::serve(Connection& connection) {
  std::string line;
  auto read = connection.readRequestLine(line, kMaxRequestLength, connection.requestDeadline());
  if (read == Connection::ReadResult::closed) return;
  try {
    if (read == Connection::ReadResult::tooLong) throw Refusal(kRequestTooLong);
    answer(parseRequest(line, token_), connection);
  } catch (const Refusal& refusal) {
    connection.send({{Key::kError, refusal.what()}});
  } catch (const std::exception& error) {
    // A failure of the daemon itself (the cache cannot be written, ...): say what it was.
    connection.send({{Key::kError, error.what()}});
  }
}

void Service::answer(const json::object& request, Connection& connection) {
  std::string op = requiredString(request, Key::kOp);
  if (op == Op::kItem) {
    connection.send(item(request));
  } else if (op == Op::kList) {
    connection.send(list(request));
  } else if (op == Op::kChanges) {
    connection.send(changes(request));
  } else if (op == Op::kAnchor) {
    connection.send({{Key::kAnchor, tree_.anchor()}});
  } else if (op == Op::kFetch) {
    fetch(request, connection);
  } else {
    throw Refusal(kUnknownOp);
  }
}

json::object Service::item(const json::object& request) {
  std::string id = requiredString(request, Key::kId);
  SnapshotPointer snapshot = tree_.current();
  const Entry* entry = snapshot->find(id);
  if (entry == nullptr) throw Refusal(kNoSuchItem);
  return {{Key::kItem, itemObject(*entry)}};
}

json::object Service::list(const json::object& request) {
  std::string id = requiredString(request, Key::kId);
  SnapshotPointer snapshot = tree_.current();
  if (id == NorvaneFiles::Protocol::kWorkingSetID) {
    return {{Key::kItems, itemArray(*snapshot, workingSet(*snapshot))}};
  }
  const Entry* entry = snapshot->find(id);
  if (entry == nullptr) throw Refusal(kNoSuchItem);
  if (entry->isFile) throw Refusal(kNotAFolder);
  return {{Key::kItems, itemArray(*snapshot, snapshot->children.at(id))}};
}

json::object Service::changes(const json::object& request) {
  const json::string* anchor = asString(member(request, Key::kAnchor));
  // An anchor that is missing or not text is no anchor this daemon gave.
  if (anchor == nullptr) throw Refusal(kExpired);
  std::optional<Tree::Changes> changes = tree_.changesSince(*anchor);
  if (!changes) throw Refusal(kExpired);
  json::array items;
  for (const Entry& entry : changes->updated) items.push_back(itemObject(entry));
  json::array deleted(changes->deleted.begin(), changes->deleted.end());
  return {{Key::kItems, std::move(items)},
          {Key::kDeleted, std::move(deleted)},
          {Key::kAnchor, changes->anchor}};
}

void Service::fetch(const json::object& request, Connection& connection) {
  std::string id = requiredString(request, Key::kId);
  // The client counts as gone once it closes or shuts down its side, or the daemon stops.
  Fetcher::Client client{[&connection](std::int64_t arrived) {
                           return connection.send({{Key::kArrived, arrived}});
                         },
                         [&connection](std::optional<Fetcher::Clock::time_point> until) {
                           return until ? connection.waitUntil(*until) : !connection.abandoned();
                         }};
  std::optional<Fetcher::Fetched> fetched = fetcher_.fetch(id, fetchEnd(request), client);
  if (!fetched) return;  // the client is gone
  if (!connection.send({{Key::kPath, fetched->copy.path().string()},
                        {Key::kArrived, fetched->copy.length()},
                        {Key::kItem, itemObject(fetched->item)}})) {
    return;
  }
  // The client copies from the path after this answer, then closes the connection. Until then
  // the copy stays in use, so that it is neither removed (the bound, a newer version) nor made
  // anew under the same name by another fetch while the client reads it; for a few minutes at
  // most, after which a client that keeps its connection open holds nothing.
  connection.waitUntil(Connection::Clock::now() + kCopyHoldLimit);
}

}  // namespace NorvaneDaemon
