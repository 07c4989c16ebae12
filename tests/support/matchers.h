// Matchers for errors the service receives.
#pragma once

#include <gmock/gmock.h>
#include <optional>

#include "platform/ns_error.h"

namespace NorvaneFiles::testing {

// An NSError (or an engaged optional one) with this domain and code.
MATCHER_P2(ErrorIs, domain, code,
           std::string(negation ? "is not" : "is") + " an error " + std::string(domain) + " " +
               ::testing::PrintToString(code)) {
  const NSError* error = nullptr;
  if constexpr (std::is_same_v<std::decay_t<arg_type>, NSError>) {
    error = &arg;
  } else {
    if (!arg) return false;
    error = &*arg;
  }
  *result_listener << "which is " << error->domain << " " << error->code;
  return error->domain == domain && error->code == code;
}

}  // namespace NorvaneFiles::testing
