// The RTDE stream framing of the benchmark's arrival shim.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "rtde_stream.h"

namespace
{
std::vector<uint8_t> package(uint8_t type, const std::vector<uint8_t>& payload)
{
  // The size field counts the three header bytes as well: an empty payload gives 3, and the
  // 309-byte payload of the first test package (1 + 8 + 300) gives 312, written as 0x01 0x38.
  const size_t size = payload.size() + 3;
  std::vector<uint8_t> bytes{ static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xff), type };
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// Recipe id, a big-endian double, then `extra` more bytes.
std::vector<uint8_t> dataPayload(double stamp, size_t extra)
{
  uint64_t bits;
  // Copying the double into an integer lets the loop below shift out the top byte first, so the
  // payload is big-endian whatever the byte order of the host.
  std::memcpy(&bits, &stamp, sizeof(bits));
  std::vector<uint8_t> payload{ 1 };
  for (int shift = 56; shift >= 0; shift -= 8)
    payload.push_back(static_cast<uint8_t>(bits >> shift));
  payload.resize(payload.size() + extra, 0x55);
  return payload;
}

// One callback of the framer, kept in the order in which it was made.
struct Seen
{
  int64_t arrival_ns;
  double stamp;
};

// Feeds `stream` in chunks of `chunk` bytes; chunk i arrives at time 1000 + i.
std::vector<Seen> feedInChunks(const std::vector<uint8_t>& stream, size_t chunk)
{
  tervala_bench::RtdeStreamFramer framer;
  std::vector<Seen> seen;
  for (size_t offset = 0, i = 0; offset < stream.size(); offset += chunk, ++i)
  {
    const size_t length = std::min(chunk, stream.size() - offset);
    framer.feed(stream.data() + offset, length, static_cast<int64_t>(1000 + i),
                [&seen](int64_t arrival_ns, double stamp) {
                  seen.push_back({ arrival_ns, stamp });
                });
  }
  return seen;
}

TEST(BenchRtdeStream, ReportsEveryDataPackageWithItsFirstChunkAndStampWhateverTheChunking)
{
  std::vector<uint8_t> stream;
  std::vector<size_t> starts;
  const std::vector<std::vector<uint8_t>> packages = {
    package('U', dataPayload(0.002, 300)), package('M', { 3, 'h', 'i', 1, 'x', 2 }),  // text message: skipped
    package('U', dataPayload(0.004, 0)),   package('U', { 1, 2, 3 }),                 // too short for a stamp
    package('U', dataPayload(0.006, 7)),
  };
  for (const auto& p : packages)
  {
    starts.push_back(stream.size());
    stream.insert(stream.end(), p.begin(), p.end());
  }
  // Index 1 is the 'M' package, which must not be reported. Index 3 is the short 'U' package,
  // which is still reported, with NaN as its stamp.
  const std::vector<size_t> data_index = { 0, 2, 3, 4 };
  for (const size_t chunk : { size_t{ 1 }, size_t{ 2 }, size_t{ 3 }, size_t{ 5 }, size_t{ 64 }, stream.size() })
  {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const auto seen = feedInChunks(stream, chunk);
    ASSERT_EQ(seen.size(), data_index.size());
    // Dividing a package's start offset by the chunk size gives the chunk holding its first byte.
    // The third package starts at 312 + 9 = 321, so with 64-byte chunks it arrives in chunk 5, at
    // time 1005.
    for (size_t k = 0; k < seen.size(); ++k)
      EXPECT_EQ(seen[k].arrival_ns, static_cast<int64_t>(1000 + starts[data_index[k]] / chunk)) << k;
    EXPECT_DOUBLE_EQ(seen[0].stamp, 0.002);
    EXPECT_DOUBLE_EQ(seen[1].stamp, 0.004);
    EXPECT_TRUE(std::isnan(seen[2].stamp));
    EXPECT_DOUBLE_EQ(seen[3].stamp, 0.006);
  }
}

TEST(BenchRtdeStream, APackageWithoutPayloadEndsAtItsHeader)
{
  std::vector<uint8_t> stream = package('U', {});
  const auto next = package('U', dataPayload(1.5, 0));
  stream.insert(stream.end(), next.begin(), next.end());
  const auto seen = feedInChunks(stream, 1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(std::isnan(seen[0].stamp));
  // The empty package takes bytes 0 to 2, so the next one starts in one-byte chunk 3.
  EXPECT_EQ(seen[1].arrival_ns, 1003);
  EXPECT_DOUBLE_EQ(seen[1].stamp, 1.5);
}
}  // namespace
