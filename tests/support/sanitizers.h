// Whether the tests run under the sanitizers, whose own checks some tests cannot survive: the
// undefined-behaviour sanitizer checks an object's type through a pipe, so a process with no
// descriptor left fails that check on its first exception of a type not checked yet.
#pragma once

namespace NorvaneFiles::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizers = true;
#else
inline constexpr bool kUnderSanitizers = false;
#endif

}  // namespace NorvaneFiles::testing
