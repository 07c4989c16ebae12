// Which of this process's descriptors are TCP connections to a given local port. A test asks
// this from inside a callback to see whether the code under test still holds a connection open.
#pragma once

#include <cstddef>

namespace NorvaneFiles::testing {

// The number of this process's sockets whose peer is 127.0.0.1:port.
std::size_t openConnectionsTo(int port);

}  // namespace NorvaneFiles::testing
