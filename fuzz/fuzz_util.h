// Helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <ur_client_library/log.h>

/// Stops the run when `condition` is false: libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition)                                                                   \
  do                                                                                            \
  {                                                                                             \
    if (!(condition))                                                                           \
    {                                                                                           \
      std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                             \
    }                                                                                           \
  } while (false)

namespace fuzz
{
/// Formats every library log message, whatever its level, and drops it: the format strings run
/// on every input without flooding the fuzzer's output.
inline void quietLibraryLog()
{
  struct Sink : urcl::LogHandler
  {
    void log(const char*, int, urcl::LogLevel, const char* message) override
    {
      FUZZ_CHECK(std::strlen(message) < (1u << 20));
    }
  };
  urcl::registerLogHandler(std::make_unique<Sink>());
  urcl::setLogLevel(urcl::LogLevel::DEBUG);
}

/// The bytes in a block of their own, so that a read past their end is reported.
inline std::vector<uint8_t> copyOf(const uint8_t* data, size_t size)
{
  return std::vector<uint8_t>(data, data + size);
}

/// Reads an input front to back; past its end every value reads as zero.
class Reader
{
public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size)
  {
  }

  bool empty() const
  {
    return offset_ == size_;
  }

  /// The next sizeof(T) bytes, in host order.
  template <typename T>
  T value()
  {
    unsigned char raw[sizeof(T)] = {};
    const size_t count = std::min(sizeof(T), size_ - offset_);
    std::memcpy(raw, data_ + offset_, count);
    offset_ += count;
    T result;
    std::memcpy(&result, raw, sizeof(T));
    return result;
  }

  /// The next `count` bytes, fewer at the end of the input.
  std::vector<char> bytes(size_t count)
  {
    count = std::min(count, size_ - offset_);
    std::vector<char> result(data_ + offset_, data_ + offset_ + count);
    offset_ += count;
    return result;
  }

  /// A selector byte, then either any 64 bits as a double (odd: NaN, infinities and huge values
  /// included) or an int32 in thousandths (even).
  double number()
  {
    if (value<uint8_t>() % 2 == 1)
      return value<double>();
    return value<int32_t>() / 1000.0;
  }

private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

/// Reads a big-endian int32 (the test's own reading, to compare with the library's).
inline int32_t bigEndianInt32(const uint8_t* p)
{
  const uint32_t raw = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                       (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
  int32_t value;
  std::memcpy(&value, &raw, sizeof(value));
  return value;
}
}  // namespace fuzz
