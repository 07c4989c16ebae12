/*
 * Makes completion handlers that print the outcome of a write or a deletion as one JSON line, then
 * pass 1 on an error or 0 otherwise to a promise.
 */
#include "write_completion.h"

#include "printing.h"

namespace NorvaneFiles::console {

// The handler keeps a reference, so `done` must outlive it.
WriteCompletionHandler printingWriteCompletion(std::promise<int>& done) {
  return [&done](ItemPointer item, NSFileProviderItemFields pendingFields, bool shouldFetchContent,
                 std::optional<NSError> error) {
    printLine({{"completion",
                {{"item", itemJSON(item)},
                 {"pendingFields", pendingFields.rawValue},
                 {"shouldFetchContent", shouldFetchContent},
                 {"error", errorJSON(error)}}}});
    // Set after printing, so whoever waits finds the line written. A second call would throw,
    // since a promise takes one value.
    done.set_value(error ? 1 : 0);
  };
}

DeleteCompletionHandler printingDeleteCompletion(std::promise<int>& done) {
  return [&done](std::optional<NSError> error) {
    printLine({{"completion", {{"error", errorJSON(error)}}}});
    done.set_value(error ? 1 : 0);
  };
}

}  // namespace NorvaneFiles::console
