// The completion handlers that the console gives the write requests: each prints the one line
// that the service receives and fulfils `done` with the exit status (1 when the service
// received an error, else 0). `done` must outlive the call of the handler.
//
//   {"completion": {"item": ITEM or null, "pendingFields": N, "shouldFetchContent": BOOL,
//                   "error": ERROR or null}}                      (create, modify)
//   {"completion": {"error": ERROR or null}}                      (delete)
#pragma once

#include <future>

#include "platform/file_provider_extension.h"

namespace NorvaneFiles::console {

WriteCompletionHandler printingWriteCompletion(std::promise<int>& done);
DeleteCompletionHandler printingDeleteCompletion(std::promise<int>& done);

}  // namespace NorvaneFiles::console
