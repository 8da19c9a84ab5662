/*
 * Gives the tests blocking TCP connections with time limits, plus encoders and decoders for
 * big-endian numbers and for the framing of the RTDE and primary messages. Bytes from the socket
 * pass through Conn::fill into a per-connection buffer, from which the read functions cut exact
 * lengths or lines and leave the rest for the next call. The package readers build on this by
 * taking a header first and then as many bytes as it announces. Failures come back as false,
 * nullptr or short strings, except that a listener that cannot bind and a decode past the end of a
 * string throw.
 */
#include "test_helpers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace test
{
namespace
{
// Builds an IPv4 socket address with the port in network byte order. The text has to be a numeric
// address, as host names are not resolved.
sockaddr_in address(const std::string& ip, uint16_t port)
{
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  return addr;
}
}  // namespace

// The connection owns its descriptor, which is why the class cannot be copied: a second owner
// would close the same number again.
Conn::~Conn()
{
  ::close(fd_);
}

bool Conn::send(const std::string& bytes)
{
  size_t sent = 0;
  while (sent < bytes.size())
  {
    // A send may take only part of the data, so the loop continues from the first unsent byte.
    // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Waits for data once and appends what a single recv delivers. False means either that nothing
// came in time or that the connection is over; callers tell the two apart by closed_.
bool Conn::fill(int timeout_ms)
{
  if (closed_)
    return false;
  pollfd pfd{ fd_, POLLIN, 0 };
  if (::poll(&pfd, 1, timeout_ms) <= 0)
    return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
  // Zero is an orderly close by the peer and a negative value an error; both end the connection
  // for good.
  if (n <= 0)
  {
    closed_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

// The deadline is fixed at the start, so data trickling in piece by piece cannot stretch the wait
// beyond timeout_ms. Bytes already buffered are returned even if the peer has closed.
std::string Conn::read(size_t n, int timeout_ms)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (buffer_.size() < n)
  {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // A fill that fails without a close goes round again, and the time check then ends the loop.
    if (left <= 0 || (!fill(static_cast<int>(left)) && closed_))
      break;
  }
  // substr stops at the end of the buffer, so after a timeout the caller gets the shorter part and
  // those bytes are used up.
  const std::string out = buffer_.substr(0, n);
  buffer_.erase(0, out.size());
  return out;
}

bool Conn::readLine(std::string& line, int timeout_ms)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (buffer_.find('\n') == std::string::npos)
  {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // On failure a partial line stays in the buffer and can be completed by a later call.
    if (left <= 0 || (!fill(static_cast<int>(left)) && closed_))
      return false;
  }
  const size_t nl = buffer_.find('\n');
  line = buffer_.substr(0, nl);
  buffer_.erase(0, nl + 1);
  return true;
}

std::string Conn::readFor(int timeout_ms)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Has no target length, so it uses up the whole timeout unless the peer closes first.
  while (true)
  {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || (!fill(static_cast<int>(left)) && closed_))
      break;
  }
  std::string out;
  out.swap(buffer_);
  return out;
}

bool Conn::closedByPeer(int timeout_ms)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!closed_)
  {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0)
      return false;
    fill(static_cast<int>(left));
    // Pending data has to be read before a close becomes visible, and dropping it keeps the buffer
    // from growing meanwhile.
    buffer_.clear();
  }
  return true;
}

// Returns the next line in the stream, so a greeting or an earlier answer must have been read
// before, or it is taken for this one.
std::string Conn::ask(const std::string& line, int timeout_ms)
{
  std::string answer;
  if (!send(line + "\n") || !readLine(answer, timeout_ms))
    return "";
  return answer;
}

std::string Conn::peerAddress() const
{
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  return text;
}

// Retries every 20 ms because a server that has just been started may not be listening yet. At
// least one attempt is made, even with a timeout of 0.
std::unique_ptr<Conn> connectTo(const std::string& ip, uint16_t port, int timeout_ms)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true)
  {
    // Each attempt gets a new socket, since the state of a socket after a failed connect is not
    // specified.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = address(ip, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0)
      return std::make_unique<Conn>(fd);
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline)
      return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Listener::Listener(const std::string& ip, uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
{
  // Lets a test bind a port again while connections of an earlier listener are still in TIME_WAIT;
  // port 22700 is used several times in a row.
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const sockaddr_in addr = address(ip, port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 8) != 0)
    throw std::runtime_error("test listener on " + ip + ":" + std::to_string(port) + ": " + std::strerror(errno));
}

Listener::~Listener()
{
  ::close(fd_);
}

std::unique_ptr<Conn> Listener::accept(int timeout_ms)
{
  // poll supplies the time limit that a blocking accept lacks.
  pollfd pfd{ fd_, POLLIN, 0 };
  if (::poll(&pfd, 1, timeout_ms) <= 0)
    return nullptr;
  const int fd = ::accept(fd_, nullptr, nullptr);
  if (fd < 0)
    return nullptr;
  return std::make_unique<Conn>(fd);
}

bool waitUntil(const std::function<bool()>& pred, int timeout_ms)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the clock, so one that already holds succeeds even with a
  // timeout of 0. The time spent inside pred is not interrupted.
  while (!pred())
  {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string be16(uint16_t v)
{
  // High byte first: 0x0102 becomes the bytes 01 02. The wider encoders are built from this one.
  return std::string{ static_cast<char>(v >> 8), static_cast<char>(v & 0xff) };
}

std::string be32(uint32_t v)
{
  return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v & 0xffff));
}

std::string be64(uint64_t v)
{
  return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v & 0xffffffff));
}

std::string beDouble(double v)
{
  uint64_t bits = 0;
  // Copies the bit pattern instead of converting the value: 1.0 becomes 0x3ff0000000000000.
  std::memcpy(&bits, &v, 8);
  return be64(bits);
}

uint16_t readBe16(const std::string& s, size_t o)
{
  // at() throws std::out_of_range when the string is too short, and the wider readers inherit
  // this. The casts to uint8_t keep bytes from 0x80 up from turning negative.
  return static_cast<uint16_t>((static_cast<uint8_t>(s.at(o)) << 8) | static_cast<uint8_t>(s.at(o + 1)));
}

uint32_t readBe32(const std::string& s, size_t o)
{
  return (static_cast<uint32_t>(readBe16(s, o)) << 16) | readBe16(s, o + 2);
}

uint64_t readBe64(const std::string& s, size_t o)
{
  return (static_cast<uint64_t>(readBe32(s, o)) << 32) | readBe32(s, o + 4);
}

double readBeDouble(const std::string& s, size_t o)
{
  const uint64_t bits = readBe64(s, o);
  double v = 0;
  std::memcpy(&v, &bits, 8);
  return v;
}

std::string hex(const std::string& bytes)
{
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that the shift gives an index from 0 to 15 for bytes of 0x80 and above too.
  for (unsigned char c : bytes)
  {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

std::string unhex(const std::string& text)
{
  std::string out;
  std::string digits;
  for (char c : text)
    if (c != ' ')
      digits += c;
  // Takes the digits in pairs after the spaces are removed, so "0a ff" gives two bytes; a single
  // digit left at the end is ignored.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

std::string rtdePackage(char type, const std::string& payload)
{
  // The size counts its own two bytes and the type, so a 2-byte payload gives 5. The field has 16
  // bits, which limits a payload to 65532 bytes.
  return be16(static_cast<uint16_t>(payload.size() + 3)) + std::string(1, type) + payload;
}

bool readRtde(Conn& conn, RtdePackage& package, int timeout_ms)
{
  const std::string header = conn.read(3, timeout_ms);
  if (header.size() != 3)
    return false;
  const uint16_t size = readBe16(header, 0);
  // A size below 3 cannot cover the header and would make the subtraction below wrap to a huge
  // length. A size of exactly 3 is a package with an empty payload.
  if (size < 3)
    return false;
  package.type = header[2];
  package.payload = conn.read(size - 3u, timeout_ms);
  return package.payload.size() == size - 3u;
}

bool readRtdeOfType(Conn& conn, char type, RtdePackage& package, int timeout_ms)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline)
  {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Less than a millisecond left rounds down to 0, with which read would not wait at all, so at
    // least 1 ms is passed. Packages of other types are consumed and lost, and package holds the
    // latest one read even when the result is false.
    if (!readRtde(conn, package, static_cast<int>(std::max<int64_t>(1, left))))
      return false;
    if (package.type == type)
      return true;
  }
  return false;
}

bool readPrimary(Conn& conn, PrimaryMessage& message, int timeout_ms)
{
  const std::string header = conn.read(5, timeout_ms);
  if (header.size() != 5)
    return false;
  const uint32_t size = readBe32(header, 0);
  // The size includes the 5 header bytes. The upper limit stops a misread header from making the
  // reader wait for an absurd amount of data.
  if (size < 5 || size > 1000000)
    return false;
  message.type = static_cast<uint8_t>(header[4]);
  message.body = conn.read(size - 5, timeout_ms);
  return message.body.size() == size - 5;
}

robot_sim::Config testConfig(const std::string& address)
{
  robot_sim::Config config;
  // Robot and host share one address, so a whole test runs on a single loopback address.
  config.address = address;
  config.host_address = address;
  config.log_level = robot_sim::LogLevel::Warn;
  return config;
}

}  // namespace test
