// The current date. Hosts read the system clock; tests replace the source so that time moves
// exactly when they say, without sleeping. Thread-safe: the source may be replaced while other
// threads read the date.
#pragma once

#include <functional>

#include "platform/file_provider_item.h"

namespace NorvaneFiles {

using DateSource = std::function<Date()>;

// The current date from the installed source (the system clock by default).
Date now();
// Replaces the source; an empty function restores the system clock. The source is called on
// whatever thread asks for the date, outside any lock.
void setDateSource(DateSource source);

// Seconds from `since` to `until`, as Date's timeIntervalSince gives them.
inline double timeIntervalSince(Date until, Date since) { return (until - since).count(); }

}  // namespace NorvaneFiles
