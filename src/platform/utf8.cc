#include "platform/utf8.h"

namespace NorvaneFiles {
namespace {

// How many bytes at p form a well-formed sequence (its length), or, when they do not, the length
// of the maximal prefix that could start one (at least 1), negated.
int scanSequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = *p;
  if (c < 0x80) return 1;
  int length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return -1;
  }
  int seen = 1;
  for (; seen < length && p + seen < end; ++seen) {
    unsigned char next = p[seen];
    bool ok = seen == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
    if (!ok) break;
  }
  return seen == length ? length : -seen;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    int n = scanSequence(p, end);
    if (n < 0) return false;
    p += n;
  }
  return true;
}

std::string decodeUTF8Lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* p = begin;
  const auto* end = p + bytes.size();
  while (p < end) {
    int n = scanSequence(p, end);
    if (n > 0) {
      text.append(bytes.substr(p - begin, n));
      p += n;
    } else {
      text.append("\xEF\xBF\xBD");
      p += -n;
    }
  }
  return text;
}

}  // namespace NorvaneFiles
