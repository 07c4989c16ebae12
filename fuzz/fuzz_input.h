// What every fuzz target shares: a check that stops the program on a broken property (a crash
// for libFuzzer, a failed replay otherwise), and a reader that takes typed values off the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)

namespace NorvaneFuzz {

// Takes values off the front of the input; once it is used up every value is zero or empty.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : data_(reinterpret_cast<const char*>(data)), size_(size) {}

  bool empty() const { return size_ == 0; }
  std::size_t remaining() const { return size_; }

  std::uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return static_cast<std::uint8_t>(*data_++);
  }
  bool flag() { return byte() & 1; }
  // Eight bytes, as the bits of a 64-bit value.
  std::uint64_t bits64() {
    std::uint64_t value = 0;
    char bytes[8] = {};
    std::size_t n = std::min<std::size_t>(8, size_);
    std::memcpy(bytes, data_, n);
    std::memcpy(&value, bytes, 8);
    data_ += n;
    size_ -= n;
    return value;
  }
  // A text of at most 255 bytes, its length given by a leading byte, else what is left.
  std::string_view text() {
    std::size_t length = std::min<std::size_t>(byte(), size_);
    return take(length);
  }
  std::string_view take(std::size_t length) {
    length = std::min(length, size_);
    std::string_view bytes(data_, length);
    data_ += length;
    size_ -= length;
    return bytes;
  }
  std::string_view rest() { return take(size_); }

 private:
  const char* data_;
  std::size_t size_;
};

}  // namespace NorvaneFuzz
