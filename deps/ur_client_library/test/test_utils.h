// Loopback helpers for the tests: a scripted TCP peer, client connections and byte helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ur_client_library/log.h"

namespace urcl_test
{
using Bytes = std::vector<uint8_t>;

/// "00 05 56" -> bytes; spaces are ignored.
inline Bytes hex(const std::string& text)
{
  Bytes bytes;
  std::string digits;
  for (char c : text)
    if (c != ' ')
      digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
  Bytes all;
  for (const auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline Bytes text(const std::string& s)
{
  return Bytes(s.begin(), s.end());
}

/// Waits (generously) until pred holds.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline)
  {
    if (pred())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

/// Values handed to a callback on another thread. The callback may outlive this object (the library reports the program
/// state of kept connections after their UrDriver went).
template <typename T>
class Recorded
{
public:
  std::function<void(T)> callback()
  {
    return [state = state_](T value) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->values.push_back(value);
    };
  }
  std::vector<T> get()
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->values;
  }
  size_t size()
  {
    return get().size();
  }

private:
  struct State
  {
    std::mutex mutex;
    std::vector<T> values;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// One TCP connection owned by a test.
class Connection
{
public:
  explicit Connection(int fd = -1) : fd_(fd)
  {
  }
  Connection(Connection&& other) noexcept : fd_(other.fd_)
  {
    other.fd_ = -1;
  }
  Connection& operator=(Connection&& other) noexcept
  {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
  }
  ~Connection()
  {
    close();
  }

  bool valid() const
  {
    return fd_ >= 0;
  }
  int fd() const
  {
    return fd_;
  }

  void close()
  {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

  void write(const Bytes& bytes)
  {
    size_t done = 0;
    while (done < bytes.size())
    {
      const ssize_t ret = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (ret <= 0)
        throw std::runtime_error("test connection: write failed");
      done += static_cast<size_t>(ret);
    }
  }
  void write(const std::string& s)
  {
    write(text(s));
  }

  /// Exactly n bytes; throws on timeout or end of stream.
  Bytes read(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5))
  {
    Bytes bytes(n);
    size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (done < n)
    {
      if (!readable(deadline))
        throw std::runtime_error("test connection: read timed out");
      const ssize_t ret = ::recv(fd_, bytes.data() + done, n - done, 0);
      if (ret <= 0)
        throw std::runtime_error("test connection: closed");
      done += static_cast<size_t>(ret);
    }
    return bytes;
  }

  std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5))
  {
    std::string line;
    while (true)
    {
      const auto byte = read(1, timeout)[0];
      if (byte == '\n')
        return line;
      line += static_cast<char>(byte);
    }
  }

  /// Everything that arrives until `until` is found in it (or the timeout passes).
  std::string readUntil(const std::string& until, std::chrono::milliseconds timeout = std::chrono::seconds(5))
  {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (data.find(until) == std::string::npos && readable(deadline))
    {
      char buffer[4096];
      const ssize_t ret = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (ret <= 0)
        break;
      data.append(buffer, static_cast<size_t>(ret));
    }
    return data;
  }

  /// Appends what arrives within `timeout` to out; false once the peer has closed the connection.
  bool readAvailable(std::string& out, std::chrono::milliseconds timeout)
  {
    if (!readable(std::chrono::steady_clock::now() + timeout))
      return true;
    char buffer[4096];
    const ssize_t ret = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (ret <= 0)
      return false;
    out.append(buffer, static_cast<size_t>(ret));
    return true;
  }

  /// True when the peer closed the connection within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5))
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readable(deadline))
    {
      char buffer[256];
      const ssize_t ret = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (ret <= 0)
        return true;
    }
    return false;
  }

  /// True when nothing arrives within `quiet`.
  bool silent(std::chrono::milliseconds quiet = std::chrono::milliseconds(200))
  {
    return !readable(std::chrono::steady_clock::now() + quiet);
  }

private:
  bool readable(std::chrono::steady_clock::time_point deadline)
  {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{ fd_, POLLIN, 0 };
    return ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) > 0;
  }

  int fd_;
};

inline sockaddr_in makeAddress(const std::string& address, int port)
{
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  return addr;
}

/// Connects to remote:port, from local_address when given. Returns an invalid connection on failure.
inline Connection connectTo(const std::string& remote, int port, const std::string& local_address = "")
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!local_address.empty())
  {
    auto local = makeAddress(local_address, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
    {
      ::close(fd);
      return Connection();
    }
  }
  auto addr = makeAddress(remote, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
  {
    ::close(fd);
    return Connection();
  }
  return Connection(fd);
}

/// Listens on address:port and runs `session` for each accepted connection, one after the other,
/// on its own thread. Exceptions in a session end that session (the test sees the effect).
class FakePeer
{
public:
  using Session = std::function<void(Connection&)>;

  FakePeer(const std::string& address, int port, Session session) : session_(std::move(session))
  {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int flag = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &flag, sizeof(flag));
    auto addr = makeAddress(address, port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 4) != 0)
      throw std::runtime_error("fake peer: cannot listen on " + address + ":" + std::to_string(port));
    thread_ = std::thread([this] { run(); });
  }

  ~FakePeer()
  {
    running_ = false;
    thread_.join();
    ::close(listen_fd_);
  }

  int sessions() const
  {
    return sessions_;
  }

private:
  void run()
  {
    while (running_)
    {
      pollfd pfd{ listen_fd_, POLLIN, 0 };
      if (::poll(&pfd, 1, 50) <= 0)
        continue;
      Connection connection(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
      ++sessions_;
      try
      {
        session_(connection);
      }
      catch (const std::exception&)
      {
      }
    }
  }

  Session session_;
  int listen_fd_ = -1;
  std::atomic<bool> running_{ true };
  std::atomic<int> sessions_{ 0 };
  std::thread thread_;
};
/// Collects the library's log messages (and still prints them) while it exists.
class LogCapture
{
public:
  LogCapture() : lines_(std::make_shared<Lines>())
  {
    urcl::registerLogHandler(std::make_unique<Handler>(lines_));
  }
  ~LogCapture()
  {
    urcl::unregisterLogHandler();
  }

  /// True once a message containing `part` was logged (waits up to `timeout`).
  bool logged(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(10))
  {
    return waitFor(
        [&] {
          std::lock_guard<std::mutex> lock(lines_->mutex);
          for (const auto& line : lines_->lines)
            if (line.find(part) != std::string::npos)
              return true;
          return false;
        },
        timeout);
  }

  /// Number of messages logged so far that contain `part`.
  size_t count(const std::string& part)
  {
    std::lock_guard<std::mutex> lock(lines_->mutex);
    size_t n = 0;
    for (const auto& line : lines_->lines)
      n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

private:
  struct Lines
  {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  class Handler : public urcl::LogHandler
  {
  public:
    explicit Handler(std::shared_ptr<Lines> lines) : lines_(std::move(lines))
    {
    }
    void log(const char*, int, urcl::LogLevel, const char* message) override
    {
      std::fprintf(stderr, "urcl: %s\n", message);
      std::lock_guard<std::mutex> lock(lines_->mutex);
      lines_->lines.emplace_back(message);
    }

  private:
    std::shared_ptr<Lines> lines_;
  };

  std::shared_ptr<Lines> lines_;
};

}  // namespace urcl_test

#include <fstream>

namespace urcl_test
{
/// A file with the given content, removed again when this goes out of scope.
class TempFile
{
public:
  explicit TempFile(const std::string& content)
  {
    char name[] = "/tmp/urcl_test_XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    path_ = name;
    std::ofstream(path_) << content;
  }
  ~TempFile()
  {
    std::remove(path_.c_str());
  }
  const std::string& path() const
  {
    return path_;
  }

private:
  std::string path_;
};
}  // namespace urcl_test
