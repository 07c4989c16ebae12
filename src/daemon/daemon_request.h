// DaemonRequest: one TCP connection to the daemon at 127.0.0.1, carrying one request and the
// daemon's answers to it. Constructing one reads the configuration file, connects and sends the
// request with the configured "token" as one line of compact JSON; a DaemonRequest that exists
// is always connected and has sent its request.
//
// Threads: construction, next() and destruction happen on one thread. cancel() may be called
// from any other thread while the object lives; it touches only the descriptor, which stays
// open until the last holder releases the object, so it never reaches a closed descriptor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/line_reader.h"
#include "platform/json.h"
#include "platform/unique_fd.h"

namespace NorvaneFiles {

// One answer line as next() hands it out: the object, or the failure next() describes.
json::object answerObject(std::string_view line);

class DaemonRequest {
 public:
  // Throws DaemonError unreachable, or the JSON writer's PlatformError.
  explicit DaemonRequest(json::object request);

  DaemonRequest(const DaemonRequest&) = delete;
  DaemonRequest& operator=(const DaemonRequest&) = delete;

  // The next answer object. Throws DaemonError unreachable when the connection ends (the line
  // in progress is kept but never handed out), DaemonError refused for an "error" string or a
  // JSON text that is not an object, and the JSON reader's PlatformError for a line that is not
  // JSON. A line that fails is consumed all the same, so next() may be called again after a
  // refusal or a parse error.
  json::object next();

  // Opens a request, reads its first answer and closes the connection, whatever happened.
  static json::object ask(json::object request);

  // The next answer line as it arrives: hands its bytes, in order and without the line feed, to
  // `consume`, never holding more of the line than one read brought. Returns once the line has
  // ended. Throws DaemonError unreachable when the connection ends first (`consume` has then
  // seen part of a line). For answers too large to hold whole, such as a big folder's listing.
  void streamLine(const std::function<void(std::string_view)>& consume);

  // Shuts the connection down in both directions: a next() waiting for data, and every later
  // one, ends with unreachable once the complete lines already received are handed out.
  void cancel() noexcept;

 private:
  const UniqueFd socket;  // closed when the request goes
  LineReader lines;       // reads the socket
};

}  // namespace NorvaneFiles
