// Cuts a received RTDE byte stream into packages, for the RTDE arrival shim.
#ifndef TERVALA_BENCH_RTDE_STREAM_H
#define TERVALA_BENCH_RTDE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tervala_bench
{
/// Framing state of one RTDE connection, fed with the bytes in the order the process reads them.
/// For every complete data package it calls `on_data(arrival_ns, stamp)`: the arrival time given with
/// the chunk that held the package's first byte, and the first field after the recipe id read as a
/// big-endian double (the controller's "timestamp" when the recipe starts with it; NaN when the
/// package is shorter).
class RtdeStreamFramer
{
public:
  static constexpr uint8_t DATA_PACKAGE = 'U';

  template <typename OnData>
  void feed(const uint8_t* data, size_t length, int64_t arrival_ns, OnData&& on_data)
  {
    while (length > 0)
    {
      if (body_left_ == 0)
      {
        if (header_have_ == 0)
          first_byte_ns_ = arrival_ns;
        header_[header_have_++] = *data++;
        --length;
        if (header_have_ < 3)
          continue;
        const size_t size = (static_cast<size_t>(header_[0]) << 8) | header_[1];
        in_data_ = header_[2] == DATA_PACKAGE;
        stamp_have_ = 0;
        body_left_ = size > 3 ? size - 3 : 0;
        if (body_left_ == 0)
          complete(on_data);
        continue;
      }
      const size_t take = length < body_left_ ? length : body_left_;
      for (size_t i = 0; i < take && stamp_have_ < sizeof(stamp_bytes_); ++i)
        stamp_bytes_[stamp_have_++] = data[i];
      data += take;
      length -= take;
      body_left_ -= take;
      if (body_left_ == 0)
        complete(on_data);
    }
  }

private:
  template <typename OnData>
  void complete(OnData& on_data)
  {
    header_have_ = 0;
    if (!in_data_)
      return;
    double stamp = __builtin_nan("");
    if (stamp_have_ == sizeof(stamp_bytes_))
    {
      uint64_t bits = 0;
      for (size_t i = 1; i < sizeof(stamp_bytes_); ++i)
        bits = (bits << 8) | stamp_bytes_[i];
      std::memcpy(&stamp, &bits, sizeof(stamp));
    }
    on_data(first_byte_ns_, stamp);
  }

  uint8_t header_[3] = {};
  size_t header_have_ = 0;
  size_t body_left_ = 0;  // payload bytes of the current package still to come
  bool in_data_ = false;
  uint8_t stamp_bytes_[9] = {};  // recipe id and the first field
  size_t stamp_have_ = 0;
  int64_t first_byte_ns_ = 0;
};
}  // namespace tervala_bench

#endif  // TERVALA_BENCH_RTDE_STREAM_H
