// LD_PRELOAD library for benchmarks: stamps the RTDE data packages that a process receives.
//
// For each TCP connection to the RTDE port (TERVALA_BENCH_RTDE_PORT, default 30004) it turns on
// kernel receive timestamps, reads the packages' framing from the bytes the process receives and
// keeps, per data package, the kernel's arrival time of its first byte, the time the process had read
// its last byte (both CLOCK_REALTIME) and the controller's "timestamp" field when the recipe starts
// with it. Nothing in the process changes
// but recv on those sockets, which goes through recvmsg to collect the timestamp.
//
// The cycle probe reads the newest entries through tervala_bench_rtde_latest().
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "rtde_arrival.h"

namespace
{
constexpr int MAX_FD = 4096;
constexpr size_t RING = 64;
constexpr uint8_t DATA_PACKAGE = 'U';
constexpr uint8_t SETUP_OUTPUTS = 'O';

using ConnectFn = int (*)(int, const sockaddr*, socklen_t);
using RecvFn = ssize_t (*)(int, void*, size_t, int);
using SendFn = ssize_t (*)(int, const void*, size_t, int);
using CloseFn = int (*)(int);

template <typename Fn>
Fn next(const char* name)
{
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Framing state of one RTDE connection, fed with the bytes in the order the process reads them.
struct Stream
{
  uint8_t header[3];
  size_t header_have = 0;
  size_t body_left = 0;     // bytes of the current package's payload still to come
  bool in_data = false;     // the current package is a data package
  uint8_t stamp_bytes[9];   // recipe id + timestamp
  size_t stamp_have = 0;
  int64_t first_byte_ns = 0;
};

std::mutex g_mutex;
bool g_watched[MAX_FD];
Stream g_streams[MAX_FD];
bool g_first_field_is_timestamp = false;
uint64_t g_count = 0;
tervala_bench::RtdeArrival g_ring[RING];

int rtdePort()
{
  const char* text = std::getenv("TERVALA_BENCH_RTDE_PORT");
  return text ? std::atoi(text) : 30004;
}

double decodeDouble(const uint8_t* bytes)
{
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i)
    bits = (bits << 8) | bytes[i];
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

int64_t nowRealtimeNs()
{
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Needs g_mutex.
void completePackage(Stream& stream)
{
  if (!stream.in_data)
    return;
  tervala_bench::RtdeArrival& entry = g_ring[g_count % RING];
  entry.count = g_count + 1;
  entry.arrival_ns = stream.first_byte_ns;
  entry.read_ns = nowRealtimeNs();
  entry.stamp = (g_first_field_is_timestamp && stream.stamp_have == 9) ? decodeDouble(stream.stamp_bytes + 1) : -1.0;
  ++g_count;
}

// Needs g_mutex.
void feed(Stream& stream, const uint8_t* data, size_t length, int64_t arrival_ns)
{
  while (length > 0)
  {
    if (stream.body_left == 0 && stream.header_have < 3)
    {
      if (stream.header_have == 0)
        stream.first_byte_ns = arrival_ns;
      stream.header[stream.header_have++] = *data++;
      --length;
      if (stream.header_have < 3)
        continue;
      const size_t size = (static_cast<size_t>(stream.header[0]) << 8) | stream.header[1];
      stream.in_data = stream.header[2] == DATA_PACKAGE;
      stream.stamp_have = 0;
      stream.body_left = size > 3 ? size - 3 : 0;
      if (stream.body_left == 0)
      {
        completePackage(stream);
        stream.header_have = 0;
      }
      continue;
    }
    const size_t take = length < stream.body_left ? length : stream.body_left;
    for (size_t i = 0; i < take && stream.stamp_have < sizeof(stream.stamp_bytes); ++i)
      stream.stamp_bytes[stream.stamp_have++] = data[i];
    data += take;
    length -= take;
    stream.body_left -= take;
    if (stream.body_left == 0)
    {
      completePackage(stream);
      stream.header_have = 0;
    }
  }
}

}  // namespace

extern "C" {

int connect(int fd, const sockaddr* address, socklen_t length)
{
  static const ConnectFn real = next<ConnectFn>("connect");
  static const int port = rtdePort();
  const int result = real(fd, address, length);
  const bool connected = result == 0 || errno == EINPROGRESS;
  if (connected && fd >= 0 && fd < MAX_FD && address && address->sa_family == AF_INET &&
      ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port) == port)
  {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    std::lock_guard<std::mutex> lock(g_mutex);
    g_watched[fd] = true;
    g_streams[fd] = Stream{};
  }
  return result;
}

ssize_t send(int fd, const void* buffer, size_t length, int flags)
{
  static const SendFn real = next<SendFn>("send");
  if (fd >= 0 && fd < MAX_FD && length > 11)
  {
    // SETUP_OUTPUTS: size, type 'O', frequency (double), names separated by commas.
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_watched[fd] && bytes[2] == SETUP_OUTPUTS)
    {
      static const char name[] = "timestamp";
      const size_t name_length = sizeof(name) - 1;
      g_first_field_is_timestamp = length >= 11 + name_length &&
                                   std::memcmp(bytes + 11, name, name_length) == 0 &&
                                   (length == 11 + name_length || bytes[11 + name_length] == ',');
    }
  }
  return real(fd, buffer, length, flags);
}

ssize_t recv(int fd, void* buffer, size_t length, int flags)
{
  static const RecvFn real = next<RecvFn>("recv");
  bool watched = false;
  if (fd >= 0 && fd < MAX_FD)
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    watched = g_watched[fd];
  }
  if (!watched)
    return real(fd, buffer, length, flags);

  iovec io{ buffer, length };
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t result = ::recvmsg(fd, &message, flags);
  if (result <= 0)
    return result;
  int64_t arrival_ns = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
  {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
    {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
      arrival_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
  }
  if (arrival_ns == 0)
    arrival_ns = nowRealtimeNs();
  std::lock_guard<std::mutex> lock(g_mutex);
  feed(g_streams[fd], static_cast<const uint8_t*>(buffer), static_cast<size_t>(result), arrival_ns);
  return result;
}

int close(int fd)
{
  static const CloseFn real = next<CloseFn>("close");
  if (fd >= 0 && fd < MAX_FD)
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_watched[fd] = false;
  }
  return real(fd);
}

size_t tervala_bench_rtde_latest(tervala_bench::RtdeArrival* out, size_t max)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t n = 0;
  for (; n < max && n < RING && n < g_count; ++n)
    out[n] = g_ring[(g_count - 1 - n) % RING];
  return n;
}
}
