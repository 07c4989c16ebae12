// NSError stand-in: an error value with a domain, a code and string user info, plus the
// exception type that carries one out of the platform's own routines (JSON reader and writer,
// file manager). Values are plain data and safe to copy between threads.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>

namespace NorvaneFiles {

inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* NSFileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescriptionKey";
inline constexpr const char* NSFilePathErrorKey = "NSFilePathErrorKey";
inline constexpr const char* NSFileProviderErrorNonExistentItemIdentifierKey =
    "NSFileProviderErrorNonExistentItemIdentifierKey";

// NSCocoaErrorDomain codes.
inline constexpr std::int64_t NSFileNoSuchFileError = 4;
inline constexpr std::int64_t NSFileReadUnknownError = 256;
inline constexpr std::int64_t NSFileReadNoPermissionError = 257;
inline constexpr std::int64_t NSFileReadNoSuchFileError = 260;
inline constexpr std::int64_t NSFileWriteFileExistsError = 516;
inline constexpr std::int64_t NSFileWriteUnknownError = 512;
inline constexpr std::int64_t NSFileWriteNoPermissionError = 513;
inline constexpr std::int64_t NSFileWriteOutOfSpaceError = 640;
inline constexpr std::int64_t NSFileWriteVolumeReadOnlyError = 642;
inline constexpr std::int64_t NSUserCancelledError = 3072;
inline constexpr std::int64_t NSPropertyListReadCorruptError = 3840;   // JSON reader
inline constexpr std::int64_t NSPropertyListWriteInvalidError = 3852;  // JSON writer

// NSFileProviderErrorDomain codes.
inline constexpr std::int64_t NSFileProviderErrorSyncAnchorExpired = -1002;
inline constexpr std::int64_t NSFileProviderErrorServerUnreachable = -1004;
inline constexpr std::int64_t NSFileProviderErrorNoSuchItem = -1005;

struct NSError {
  std::string domain;
  std::int64_t code = 0;
  std::map<std::string, std::string> userInfo;

  friend bool operator==(const NSError&, const NSError&) = default;
};

// Builds an NSError whose user info holds only a description.
NSError errorWithDescription(std::string domain, std::int64_t code, std::string description);

// Thrown by platform routines; carries the NSError that the platform would report.
class PlatformError : public std::exception {
 public:
  explicit PlatformError(NSError error);
  const NSError& error() const noexcept { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  NSError error_;
  std::string what_;
};

}  // namespace NorvaneFiles
