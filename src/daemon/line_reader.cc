#include "daemon/line_reader.h"

#include <utility>

#include "daemon/daemon_error.h"

namespace NorvaneFiles {

LineReader::LineReader(Read read, std::size_t readSize)
    : read_(std::move(read)), readSize_(readSize) {}

void LineReader::takeLine(const std::function<void(std::string_view)>& use) {
  std::size_t lineEnd;
  // Only bytes that arrived since the last search can hold the first line feed.
  while ((lineEnd = buffer_.find('\n', searched_)) == std::string::npos) {
    searched_ = buffer_.size();
    buffer_.resize(searched_ + readSize_);
    std::size_t received = read_(buffer_.data() + searched_, readSize_);
    buffer_.resize(searched_ + received);
    if (received == 0) throw DaemonError::unreachable(kDaemonClosedConnection);
  }

  // The line leaves the buffer whether or not `use` succeeds with it.
  struct Consume {
    LineReader& reader;
    std::size_t length;
    ~Consume() {
      reader.buffer_.erase(0, length);
      reader.searched_ = 0;
    }
  } consume{*this, lineEnd + 1};
  use(std::string_view(buffer_.data(), lineEnd));
}

void LineReader::streamLine(const std::function<void(std::string_view)>& consume) {
  for (;;) {
    std::size_t lineEnd = buffer_.find('\n', searched_);
    if (lineEnd != std::string::npos) {
      consume(std::string_view(buffer_.data(), lineEnd));
      buffer_.erase(0, lineEnd + 1);
      searched_ = 0;
      return;
    }
    // No line feed yet: what arrived belongs to this line; hand it on and read more.
    if (!buffer_.empty()) consume(buffer_);
    buffer_.resize(readSize_);
    std::size_t received = read_(buffer_.data(), readSize_);
    buffer_.resize(received);
    searched_ = 0;
    if (received == 0) throw DaemonError::unreachable(kDaemonClosedConnection);
  }
}

}  // namespace NorvaneFiles
