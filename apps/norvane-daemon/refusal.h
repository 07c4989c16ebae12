// Refusal: a request the daemon turns down; its message goes to the client as {"error": ...}.
#pragma once

#include <stdexcept>

#include "daemon/protocol.h"

namespace NorvaneDaemon {

class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The refusal texts, as the protocol spells them.
using NorvaneFiles::Protocol::Refused::kExpired;
using NorvaneFiles::Protocol::Refused::kFileChanged;
using NorvaneFiles::Protocol::Refused::kMalformedRequest;
using NorvaneFiles::Protocol::Refused::kNoSuchItem;
using NorvaneFiles::Protocol::Refused::kNotAFile;
using NorvaneFiles::Protocol::Refused::kNotAFolder;
using NorvaneFiles::Protocol::Refused::kRequestTooLong;
using NorvaneFiles::Protocol::Refused::kTooManyConnections;
using NorvaneFiles::Protocol::Refused::kUnknownOp;
using NorvaneFiles::Protocol::Refused::kWrongToken;

}  // namespace NorvaneDaemon
