// LD_PRELOAD library for benchmarks: stamps the RTDE data packages that a process receives.
//
// For each TCP connection to the RTDE port (TERVALA_BENCH_RTDE_PORT, default 30004) it turns on
// kernel receive timestamps, reads the packages' framing from the bytes the process receives and
// keeps, per data package, the kernel's arrival time of its first byte, the time the process had
// read its last byte (both CLOCK_REALTIME) and the controller's "timestamp" field when the recipe
// starts with it. Nothing in the process changes but recv on those sockets, which goes through
// recvmsg to collect the timestamp.
//
// The cycle probe reads the newest entries through tervala_bench_rtde_latest().
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "rtde_arrival.h"
#include "rtde_stream.h"

namespace
{
constexpr int MAX_FD = 4096;
constexpr size_t RING = 64;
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

std::mutex g_mutex;
bool g_watched[MAX_FD];
tervala_bench::RtdeStreamFramer g_streams[MAX_FD];
bool g_first_field_is_timestamp = false;
uint64_t g_count = 0;
tervala_bench::RtdeArrival g_ring[RING];

int rtdePort()
{
  const char* text = std::getenv("TERVALA_BENCH_RTDE_PORT");
  return text ? std::atoi(text) : 30004;
}

int64_t nowRealtimeNs()
{
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A complete data package (under g_mutex).
void record(int64_t arrival_ns, double stamp)
{
  tervala_bench::RtdeArrival& entry = g_ring[g_count % RING];
  entry.count = g_count + 1;
  entry.arrival_ns = arrival_ns;
  entry.read_ns = nowRealtimeNs();
  entry.stamp = g_first_field_is_timestamp ? stamp : -1.0;
  ++g_count;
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
    g_streams[fd] = tervala_bench::RtdeStreamFramer{};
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
      g_first_field_is_timestamp = length >= 11 + name_length && std::memcmp(bytes + 11, name, name_length) == 0 &&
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
  if (!watched || (flags & MSG_PEEK))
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
  g_streams[fd].feed(static_cast<const uint8_t*>(buffer), static_cast<size_t>(result), arrival_ns, record);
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
