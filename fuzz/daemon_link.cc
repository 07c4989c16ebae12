// The daemon link's reading of answers: a stream of answer lines cut into reads at points the
// input chooses, each line read whole (as next() reads it) or decoded while it arrives (as a
// listing or change set is). Whatever the cuts:
// - every line is handed out exactly as the stream holds it, once, in order, and a line whose
//   reader fails is gone all the same;
// - a line streamed arrives in pieces that each hold no more than one read brought (bytes read
//   with an earlier line aside), and decodes to what the whole line gives;
// - bytes after the last line feed are never handed out as a line: reading on fails with
//   "closed the connection", every time.
#include <vector>

#include "answer_outcome.h"
#include "daemon/line_reader.h"
#include "fuzz_input.h"

using namespace NorvaneFuzz;

namespace {

struct Lines {
  std::vector<std::string_view> complete;
  std::string_view rest;  // after the last line feed
};

Lines splitLines(std::string_view stream) {
  Lines lines;
  std::size_t start = 0;
  for (std::size_t end; (end = stream.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    lines.complete.push_back(stream.substr(start, end - start));
  }
  lines.rest = stream.substr(start);
  return lines;
}

bool isClosedConnection(const DaemonError& error) {
  return error.kind() == DaemonError::Kind::unreachable &&
         error.message() == kDaemonClosedConnection;
}

struct Thrown {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  // The reader's read size, small so that reads end inside lines often (the logic is the same
  // whatever the size; the link reads 64 KiB at a time).
  const std::size_t readSize = input.byte() + 1;
  // The cuts (read lengths, used in turn) and, bit by bit, how each line is read.
  std::string_view cuts = input.text();
  std::string_view modes = input.text();
  const std::string_view stream = input.rest();
  const Lines lines = splitLines(stream);

  std::size_t offset = 0;
  std::size_t reads = 0;
  std::size_t lastRead = 0;
  LineReader reader(
      [&](char* into, std::size_t wanted) -> std::size_t {
        FUZZ_CHECK(wanted == readSize);
        std::size_t length = stream.size() - offset;
        if (!cuts.empty()) {
          length = std::min<std::size_t>(length,
                                         static_cast<std::uint8_t>(cuts[reads % cuts.size()]) + 1);
        }
        length = std::min(length, wanted);
        ++reads;
        std::copy_n(stream.data() + offset, length, into);
        offset += length;
        lastRead = length;
        return length;
      },
      readSize);

  bool lastStreamed = false;  // how the bytes after the last line feed were read
  std::size_t modeIndex = 0;
  auto nextMode = [&]() -> unsigned {
    if (modes.empty()) return 0;
    unsigned bits = static_cast<std::uint8_t>(modes[modeIndex / 4 % modes.size()]);
    return bits >> (modeIndex++ % 4 * 2) & 3;
  };

  for (std::size_t i = 0; i <= lines.complete.size(); ++i) {
    const bool last = i == lines.complete.size();  // only bytes without a line feed remain
    const std::string_view expected = last ? lines.rest : lines.complete[i];
    const unsigned mode = nextMode();
    if (last) lastStreamed = mode & 1;
    if (mode & 1) {
      // Streamed into the answer decoder.
      AnswerDecoder decoder;
      std::string arrived;
      std::size_t pieces = 0;
      bool ended = true;
      try {
        reader.streamLine([&](std::string_view piece) {
          // Bytes read with an earlier line may lead; each later piece is at most one read.
          if (pieces++ > 0) FUZZ_CHECK(piece.size() <= lastRead);
          arrived.append(piece);
          decoder.write(piece);
        });
      } catch (const DaemonError& error) {
        FUZZ_CHECK(isClosedConnection(error));
        ended = false;
      }
      FUZZ_CHECK(ended == !last);
      FUZZ_CHECK(arrived == expected);
      if (!last) FUZZ_CHECK(decodedOutcome(decoder) == wholeLineOutcome(expected));
    } else {
      // Read whole; a reader that throws leaves the line consumed all the same.
      const bool throwing = mode & 2;
      bool handed = false;
      try {
        reader.takeLine([&](std::string_view line) {
          FUZZ_CHECK(!handed);
          handed = true;
          FUZZ_CHECK(line == expected);
          if (throwing) throw Thrown{};
          AnswerDecoder decoder;
          decoder.write(line);
          FUZZ_CHECK(decodedOutcome(decoder) == wholeLineOutcome(line));
        });
        FUZZ_CHECK(!throwing);
      } catch (const Thrown&) {
        FUZZ_CHECK(throwing && handed);
      } catch (const DaemonError& error) {
        FUZZ_CHECK(isClosedConnection(error));
        FUZZ_CHECK(last && !handed);
        continue;
      }
      FUZZ_CHECK(!last && handed);
    }
  }
  // The stream has ended: reading on keeps failing the same way. A whole-line read hands out
  // nothing; a streamed one hands out what is left of a line in progress that was only ever
  // waited for whole.
  FUZZ_CHECK(offset == stream.size());
  const bool restHeld = !lastStreamed;
  for (int again = 0; again < 4; ++again) {
    std::string arrived;
    bool failed = false;
    try {
      if (again % 2 == 0) {
        reader.takeLine([](std::string_view) { FUZZ_CHECK(false); });
      } else {
        reader.streamLine([&](std::string_view piece) { arrived.append(piece); });
      }
    } catch (const DaemonError& error) {
      FUZZ_CHECK(isClosedConnection(error));
      failed = true;
    }
    FUZZ_CHECK(failed);
    FUZZ_CHECK(arrived == (again == 1 && restHeld ? lines.rest : std::string_view()));
  }
  return 0;
}
