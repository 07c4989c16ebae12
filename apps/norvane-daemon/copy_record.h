// The record of how much of a cache copy can be trusted after a restart: the extended attribute
// user.norvane.complete of the copy, the decimal text of its complete length. It is written only
// after the bytes it covers have been synced, so it never runs ahead of what is on the disk: a
// daemon killed while extending a copy, or a power cut, leaves a record that is older than the
// copy's bytes, never newer.
//
// Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/file_sync.h"

namespace NorvaneDaemon {

inline constexpr const char* kCompleteAttribute = "user.norvane.complete";

// The length recorded on `file`; nothing when it has no record, or one this daemon does not
// write (not a positive whole number in decimal).
std::optional<std::int64_t> recordedLength(int file);

// Syncs the bytes of `file` through `sync`, then records `length`. False, with errno set, when
// either fails (a file system without user extended attributes gives ENOTSUP).
// REQUIRES: length > 0, and the first `length` bytes of `file` are complete.
bool recordLength(int file, std::int64_t length, NorvaneFiles::FileSync& sync);

}  // namespace NorvaneDaemon
