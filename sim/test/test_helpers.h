// Small socket and byte helpers for the robot_sim tests (independent of the simulator's own code).
#pragma once

#include "robot_sim/config.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace test
{
/// A connected TCP socket with a receive buffer.
class Conn
{
public:
  explicit Conn(int fd) : fd_(fd)
  {
  }
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const
  {
    return fd_;
  }
  bool send(const std::string& bytes);
  /// Exactly n bytes, or fewer if the timeout passes or the peer closes.
  std::string read(size_t n, int timeout_ms = 3000);
  /// One line without its "\n"; false on timeout or close.
  bool readLine(std::string& line, int timeout_ms = 3000);
  /// Whatever arrives within the timeout.
  std::string readFor(int timeout_ms);
  /// True when the peer closes the connection within the timeout (data before the close is dropped).
  bool closedByPeer(int timeout_ms = 3000);
  /// Sends a line and returns the answer line ("" on failure).
  std::string ask(const std::string& line, int timeout_ms = 3000);
  /// Peer address of the connection.
  std::string peerAddress() const;

private:
  bool fill(int timeout_ms);
  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

/// Connects to address:port; nullptr on failure.
std::unique_ptr<Conn> connectTo(const std::string& address, uint16_t port, int timeout_ms = 2000);

/// A listening socket on the host side.
class Listener
{
public:
  Listener(const std::string& address, uint16_t port);
  ~Listener();
  /// Next connection, or nullptr after the timeout.
  std::unique_ptr<Conn> accept(int timeout_ms = 5000);

private:
  int fd_;
};

/// Polls pred every 10 ms until it holds or the timeout passes.
bool waitUntil(const std::function<bool()>& pred, int timeout_ms = 5000);

std::string be16(uint16_t v);
std::string be32(uint32_t v);
std::string be64(uint64_t v);
std::string beDouble(double v);
uint16_t readBe16(const std::string& s, size_t offset);
uint32_t readBe32(const std::string& s, size_t offset);
uint64_t readBe64(const std::string& s, size_t offset);
double readBeDouble(const std::string& s, size_t offset);
std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);

/// RTDE package: size, type, payload.
std::string rtdePackage(char type, const std::string& payload = "");
struct RtdePackage
{
  char type = 0;
  std::string payload;
};
/// Next RTDE package; false on timeout.
bool readRtde(Conn& conn, RtdePackage& package, int timeout_ms = 3000);
/// Next package of the given type, skipping others; false on timeout.
bool readRtdeOfType(Conn& conn, char type, RtdePackage& package, int timeout_ms = 3000);

/// Primary-interface message: int32 size, type, body.
struct PrimaryMessage
{
  uint8_t type = 0;
  std::string body;  // after the type byte
};
bool readPrimary(Conn& conn, PrimaryMessage& message, int timeout_ms = 3000);

/// Configuration for a test controller on the given address (warnings and errors logged only).
robot_sim::Config testConfig(const std::string& address);

}  // namespace test
