// Service: the daemon's side of the protocol. It reads the one request line of a connection,
// checks it and answers it:
//
//   a line longer than kMaxRequestLength            -> {"error": "request too long"}
//   a line that is not a JSON object                -> {"error": "malformed request"}
//   "token" missing or not the daemon's             -> {"error": "wrong token"}
//   "op", "id" or "end" missing or of another type  -> {"error": "malformed request"}
//   "item"    {"id"}          -> {"item": ITEM}                 | "no such item"
//   "list"    {"id"}          -> {"items": [ITEM, ...]}         | "no such item", "not a folder"
//             "all" lists the working set: every item of the tree but the root
//   "changes" {"anchor"}      -> {"items", "deleted", "anchor"} | "expired"
//   "anchor"                  -> {"anchor"}
//   "fetch"   {"id", "end"}   -> {"arrived"}..., {"path", "arrived", "item"} (see Fetcher):
//             an "arrived" for each chunk copied (or one for a copy given again), then the
//             final answer naming the cache copy; nothing more once the client is gone
//   any other "op"            -> {"error": "unknown op"}
//
// A refusal is the only line sent. The token is compared in constant time.
//
// Thread-safe: connections are served concurrently.
#pragma once

#include <string>

#include "connection.h"
#include "fetcher.h"
#include "tree.h"

namespace NorvaneDaemon {

// The longest request line, without its line feed. Requests are short; the bound keeps a client
// from making the daemon hold any amount of bytes while it waits for a line feed.
inline constexpr std::size_t kMaxRequestLength = 1 << 20;

class Service {
 public:
  // REQUIRES: tree and fetcher outlive the service.
  Service(Tree& tree, Fetcher& fetcher, std::string token);

  // Reads the connection's request and answers it. Never throws.
  void serve(Connection& connection);

  const std::string& token() const { return token_; }

 private:
  // Answers a request whose token has been checked. Throws Refusal.
  void answer(const json::object& request, Connection& connection);
  json::object item(const json::object& request);
  json::object list(const json::object& request);
  json::object changes(const json::object& request);
  // Sends the answers of a fetch itself, as its bytes arrive.
  void fetch(const json::object& request, Connection& connection);

  Tree& tree_;
  Fetcher& fetcher_;
  const std::string token_;
};

}  // namespace NorvaneDaemon
