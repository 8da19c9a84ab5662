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

#include <array>
#include <cmath>
#include <limits>

#include <ur_client_library/control/host_channel.h>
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
/// Cuts a byte stream into packages as a client reading it does. `package_size` gives the size a
/// header announces, or throws `Refused` for one the client refuses, which ends the stream; a
/// package the stream does not hold in full ends it too (the client times out). Each package goes
/// to `handle` in a block of its own. `Refused` from `handle` is the client refusing the package;
/// anything else escaping counts as a crash.
template <typename Refused, typename PackageSize, typename Handle>
void forEachPackage(const uint8_t* data, size_t size, size_t header_size, size_t max_size,
                    const PackageSize& package_size, const Handle& handle)
{
  size_t offset = 0;
  while (size - offset >= header_size)
  {
    const auto header = copyOf(data + offset, header_size);
    size_t length;
    try
    {
      length = package_size(header.data());
    }
    catch (const Refused&)
    {
      return;
    }
    FUZZ_CHECK(length >= header_size && length <= max_size);
    if (length > size - offset)
      return;
    const auto package = copyOf(data + offset, length);
    offset += length;
    try
    {
      handle(package);
    }
    catch (const Refused&)
    {
    }
  }
}

/// Whether a host channel can carry the value: finite and within int32 after scaling by MULT.
inline bool fitsWireValue(double value)
{
  const double scaled = std::round(value * urcl::control::MULT);
  return std::isfinite(scaled) && scaled >= std::numeric_limits<int32_t>::min() &&
         scaled <= std::numeric_limits<int32_t>::max();
}

/// A frame's bytes as the channel writes them: every value big-endian, in order.
template <size_t N>
void checkFrameBytes(const std::array<int32_t, N>& frame)
{
  const auto bytes = urcl::control::frameBytes(frame.data(), N);
  FUZZ_CHECK(bytes.size() == 4 * N);
  for (size_t i = 0; i < N; ++i)
    FUZZ_CHECK(bigEndianInt32(&bytes[4 * i]) == frame[i]);
}
}  // namespace fuzz
