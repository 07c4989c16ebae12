#include "service.h"

#include "platform/json.h"
#include "refusal.h"
#include "request.h"

namespace NorvaneDaemon {
namespace {

using NorvaneFiles::asString;
using NorvaneFiles::member;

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
    connection.send({{"error", refusal.what()}});
  } catch (const std::exception& error) {
    // A failure of the daemon itself (the cache cannot be written, ...): say what it was.
    connection.send({{"error", error.what()}});
  }
}

void Service::answer(const json::object& request, Connection& connection) {
  std::string op = requiredString(request, "op");
  if (op == "item") {
    connection.send(item(request));
  } else if (op == "list") {
    connection.send(list(request));
  } else if (op == "changes") {
    connection.send(changes(request));
  } else if (op == "anchor") {
    connection.send({{"anchor", tree_.anchor()}});
  } else if (op == "fetch") {
    std::string id = requiredString(request, "id");
    fetcher_.fetch(id, fetchEnd(request), connection);
  } else {
    throw Refusal(kUnknownOp);
  }
}

json::object Service::item(const json::object& request) {
  std::string id = requiredString(request, "id");
  SnapshotPointer snapshot = tree_.current();
  const Entry* entry = snapshot->find(id);
  if (entry == nullptr) throw Refusal(kNoSuchItem);
  return {{"item", itemObject(*entry)}};
}

json::object Service::list(const json::object& request) {
  std::string id = requiredString(request, "id");
  SnapshotPointer snapshot = tree_.current();
  if (id == "all") return {{"items", itemArray(*snapshot, workingSet(*snapshot))}};
  const Entry* entry = snapshot->find(id);
  if (entry == nullptr) throw Refusal(kNoSuchItem);
  if (entry->isFile) throw Refusal(kNotAFolder);
  return {{"items", itemArray(*snapshot, snapshot->children.at(id))}};
}

json::object Service::changes(const json::object& request) {
  const json::string* anchor = asString(member(request, "anchor"));
  // An anchor that is missing or not text is no anchor this daemon gave.
  if (anchor == nullptr) throw Refusal(kExpired);
  std::optional<Tree::Changes> changes = tree_.changesSince(*anchor);
  if (!changes) throw Refusal(kExpired);
  json::array items;
  for (const Entry& entry : changes->updated) items.push_back(itemObject(entry));
  json::array deleted(changes->deleted.begin(), changes->deleted.end());
  return {
      {"items", std::move(items)}, {"deleted", std::move(deleted)}, {"anchor", changes->anchor}};
}

}  // namespace NorvaneDaemon
