// The answer to "list" or "changes" decoded while its line arrives. The elements of the answer's
// top-level "items" array become items one by one, each as soon as its object closes, so neither
// the whole line nor its whole JSON tree ever exists; the answer's other members (few and small:
// "deleted", "anchor", "error") are kept as an object.
//
// What comes out is what parsing the whole line and then decoding it gives, in every case:
// the same items in the same order (elements that make no item dropped), the last of two equal
// keys winning, and the same failures, raised when the line has ended: the JSON reader's error
// for a line that is not JSON (a syntax error deep in the line, bytes after the object; its
// account of what broke may differ where the line was cut inside an escape), a
// refusal for a JSON text that is not an object or for an "error" string anywhere in it. A
// connection that ends mid-line is the daemon link's "closed the connection", as for any answer.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/file_provider_item.h"
#include "platform/json.h"

namespace NorvaneFiles {

class DaemonRequest;

struct StreamedAnswer {
  json::object members;  // every member but "items"
  std::vector<ItemPointer> items;
};

// Feeds one answer line to the decoder as it arrives. Not thread-safe; one line per decoder.
class AnswerDecoder {
 public:
  AnswerDecoder();
  ~AnswerDecoder();
  AnswerDecoder(const AnswerDecoder&) = delete;
  AnswerDecoder& operator=(const AnswerDecoder&) = delete;

  // The next bytes of the line, without its line feed. A fault in them is kept for finish().
  void write(std::string_view bytes);
  // The line has ended: the answer, or the failure described above.
  StreamedAnswer finish();

 private:
  class Handler;
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// Reads the request's next answer line through an AnswerDecoder.
StreamedAnswer nextStreamedAnswer(DaemonRequest& request);

}  // namespace NorvaneFiles
