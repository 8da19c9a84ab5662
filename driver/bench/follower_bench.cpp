// Benchmark of the low-bandwidth trajectory follower: a trajectory of POINTS points is executed while
// a robot-side client on loopback asks for every point in turn, as the robot program does, waiting for
// each answer before the next request. Prints one JSON object.
//   tervala_bench_follower PORT POINTS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tervala/lowbandwidth_trajectory_follower.h"

namespace
{
using Clock = std::chrono::steady_clock;

// Connects to the follower on loopback, trying again every 10 ms for up to 5 seconds in case it is
// not listening yet. The caller owns the returned descriptor.
int connectTo(int port)
{
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0)
    {
      // Requests are a few bytes each; without TCP_NODELAY the kernel could hold them back and
      // distort the latencies.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("cannot connect to the follower");
}

// One answer without its NUL; empty when none came within `timeout_ms` (-1: no limit).
std::string readAnswer(int fd, std::string& buffer, int timeout_ms = -1)
{
  while (true)
  {
    // The buffer is searched before polling, because one recv may bring more than one answer. With
    // "(0,a)", NUL, "(0,b" in it, the first call returns "(0,a)" and leaves "(0,b" for the next.
    const auto nul = buffer.find('\0');
    if (nul != std::string::npos)
    {
      std::string answer = buffer.substr(0, nul);
      buffer.erase(0, nul + 1);
      return answer;
    }
    // The limit applies to each wait for data, so a partial answer starts it afresh.
    pollfd pfd{ fd, POLLIN, 0 };
    if (::poll(&pfd, 1, timeout_ms) == 0)
      return "";
    char chunk[512];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0)
      throw std::runtime_error("follower closed the connection");
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

void sendLine(int fd, const std::string& line)
{
  // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that would
  // end the process. A partial send counts as a failure too.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("send to the follower failed");
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc != 3)
  {
    std::fprintf(stderr, "usage: tervala_bench_follower PORT POINTS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int points = std::max(1, std::atoi(argv[2]));

  // Declared before the follower, whose callback holds a reference to it, so it is destroyed after
  // the follower.
  std::atomic<bool> connected(false);
  LowBandwidthTrajectoryFollower follower(
      static_cast<uint32_t>(port), [&connected](bool on) { connected = on; }, "127.0.0.1");
  const int fd = connectTo(port);
  // connect() can succeed as soon as the kernel has queued the connection, so wait until the
  // follower itself reports its client before starting a trajectory.
  while (!connected)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<TrajectoryPoint> trajectory(static_cast<size_t>(points));
  for (int i = 0; i < points; ++i)
  {
    auto& p = trajectory[static_cast<size_t>(i)];
    for (size_t j = 0; j < 6; ++j)
    {
      // Each joint moves 0.001 per point from its own offset: point 2 of joint 3 is 0.002 + 0.3 =
      // 0.302.
      p.positions[j] = 0.001 * i + 0.1 * static_cast<double>(j);
      p.velocities[j] = 0.01;
    }
    // Points are 8 ms apart and the first is at 8 ms, so 500 points end at 4 s. The client below
    // does not wait for these times; it asks as fast as it is answered.
    p.time_from_start = std::chrono::microseconds(static_cast<int64_t>(i + 1) * 8000);
  }
  std::atomic<bool> interrupt(false);
  // execute runs on its own thread because this one plays the robot. It uses the trajectory and
  // `interrupt` by reference, so both must outlive it; `interrupt` stays false throughout.
  auto execution = std::async(std::launch::async, [&]() { return follower.execute(trajectory, interrupt); });

  std::string buffer;
  // The robot polls every 100 ms until the trajectory has been handed over.
  std::string first;
  // An empty answer means that 100 ms passed without one, so point 0 is requested again. The clock
  // starts only after this hand-over.
  while (first.empty())
  {
    sendLine(fd, "0\n");
    first = readAnswer(fd, buffer, 100);
  }
  const auto start = Clock::now();
  // Point 0 was answered before the clock started but still counts as served.
  int served = first.rfind("(0,", 0) == 0 ? 1 : 0;
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(points));
  for (int i = 1;; ++i)
  {
    const auto before = Clock::now();
    sendLine(fd, std::to_string(i) + "\n");
    const std::string answer = readAnswer(fd, buffer);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    // An answer starting with "(1," ends the loop and is timed but not counted. With 3 points,
    // requests 1 and 2 bring `served` to 3 and request 3 gets the end answer, giving three
    // latencies.
    if (answer.rfind("(1,", 0) == 0)
      break;
    ++served;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Must go out before get(), which blocks until execute returns.
  sendLine(fd, "-1\n");
  const bool succeeded = execution.get();
  ::close(fd);

  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "{\"points\": %d, \"served\": %d, \"seconds\": %.6f, \"per_second\": %.1f, \"p50_us\": %.1f, "
      "\"p99_us\": %.1f, \"succeeded\": %s}\n",
      points, served, seconds, served / seconds, latencies[latencies.size() / 2],
      latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)], succeeded ? "true" : "false");
  // Exit status 0 needs both a successful execute and exactly one served answer per point.
  return succeeded && served == points ? 0 : 1;
}
