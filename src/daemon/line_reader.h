// LineReader: the daemon link's framing. Splits the bytes of a stream into lines ended by a line
// feed, whatever the points where the reads cut the stream. It does no input itself: bytes come
// from a read function (a socket's, for the daemon link), so the framing can run on any stream.
//
// Not thread-safe; one reader per stream.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace NorvaneFiles {

class LineReader {
 public:
  // Reads at most `size` bytes into `into` and gives how many it read; 0 when the stream has
  // ended or failed. Called only when the bytes received so far hold no complete line.
  using Read = std::function<std::size_t(char* into, std::size_t size)>;

  static constexpr std::size_t kReadSize = 65536;

  explicit LineReader(Read read, std::size_t readSize = kReadSize);

  // Hands the next line, without its line feed, to `use` where it lies in the buffer (a line can
  // be megabytes long: it is never copied), then removes the line and its line feed, whether
  // `use` returns or throws. Throws DaemonError unreachable when the stream ends before the
  // line feed; the line in progress is kept and never handed out.
  void takeLine(const std::function<void(std::string_view)>& use);

  // Hands the next line's bytes, in order and without the line feed, to `consume` as they
  // arrive, never holding more of the line than one read brought (bytes received with an
  // earlier line aside). Returns once the line has ended. Throws DaemonError unreachable when
  // the stream ends first; `consume` has then seen part of the line.
  void streamLine(const std::function<void(std::string_view)>& consume);

 private:
  Read read_;
  const std::size_t readSize_;
  std::string buffer_;        // received bytes not yet handed out
  std::size_t searched_ = 0;  // leading bytes of buffer_ known to hold no line feed
};

}  // namespace NorvaneFiles
