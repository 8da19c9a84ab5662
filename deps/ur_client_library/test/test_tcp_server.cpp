// TCPServer: callbacks, client limit, peer filter, writing, binding.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "test_utils.h"
#include "ur_client_library/comm/tcp_server.h"
#include "ur_client_library/exceptions.h"

using namespace urcl;
using namespace urcl_test;

namespace
{
// Ports of this test binary: 21110..21119.

/// Records what the server reports. Declared before the server, so that it outlives the server's
/// thread, which calls into it.
struct Recorder
{
  std::mutex mutex;
  std::vector<socket_t> connected;
  std::vector<socket_t> disconnected;
  std::string received;
  std::vector<int> sizes_match;  // 1 when the buffer was NUL-terminated at the given length

  void attach(comm::TCPServer& server)
  {
    server.setConnectCallback([this](const socket_t fd) {
      std::lock_guard<std::mutex> lock(mutex);
      connected.push_back(fd);
    });
    server.setDisconnectCallback([this](const socket_t fd) {
      std::lock_guard<std::mutex> lock(mutex);
      disconnected.push_back(fd);
    });
    server.setMessageCallback([this](const socket_t, char* data, int size) {
      std::lock_guard<std::mutex> lock(mutex);
      received.append(data, static_cast<size_t>(size));
      sizes_match.push_back(data[size] == '\0' ? 1 : 0);
    });
  }
  size_t connects()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return connected.size();
  }
  size_t disconnects()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return disconnected.size();
  }
  std::string text()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
};
}  // namespace

TEST(TCPServer, oneClientAllowedSecondIsClosed)
{
  Recorder recorder;
  comm::TCPServer server(21110);
  recorder.attach(server);
  server.setMaxClientsAllowed(1);
  server.start();

  auto first = connectTo("127.0.0.1", 21110);
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(waitFor([&] { return recorder.connects() == 1; }));

  auto second = connectTo("127.0.0.1", 21110);
  ASSERT_TRUE(second.valid());
  EXPECT_TRUE(second.closedByPeer());
  EXPECT_EQ(recorder.connects(), 1u);
  EXPECT_EQ(recorder.disconnects(), 0u);

  // The first client still works both ways.
  first.write("hello");
  ASSERT_TRUE(waitFor([&] { return recorder.text() == "hello"; }));
  EXPECT_EQ(recorder.sizes_match, std::vector<int>{ 1 });
  const socket_t fd = recorder.connected.front();
  size_t written = 0;
  const std::string answer = "(0,1)\r\n";
  EXPECT_TRUE(server.write(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), written));
  EXPECT_EQ(written, answer.size());
  EXPECT_EQ(first.readUntil("\n"), answer);
  EXPECT_FALSE(server.write(fd + 100, reinterpret_cast<const uint8_t*>("x"), 1, written));

  // After it leaves, the next client is served.
  first.close();
  ASSERT_TRUE(waitFor([&] { return recorder.disconnects() == 1; }));
  EXPECT_EQ(recorder.disconnected.front(), fd);
  EXPECT_FALSE(server.write(fd, reinterpret_cast<const uint8_t*>("x"), 1, written));
  auto third = connectTo("127.0.0.1", 21110);
  ASSERT_TRUE(waitFor([&] { return recorder.connects() == 2; }));
}

TEST(TCPServer, clientThatReconnectsAtOnceIsServedAtTheLimit)
{
  // A restarted robot program: its old connection closes and the new one arrives while the server
  // thread is busy, so both show up in the same round. Port 21399 (of the end-to-end block).
  Recorder recorder;
  std::atomic<bool> busy{ false };
  comm::TCPServer server(21399);
  recorder.attach(server);
  server.setMessageCallback([&](const socket_t, char*, int) {
    busy = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  server.setMaxClientsAllowed(1);
  server.start();

  auto old_connection = connectTo("127.0.0.1", 21399);
  ASSERT_TRUE(waitFor([&] { return recorder.connects() == 1; }));
  old_connection.write("x");
  ASSERT_TRUE(waitFor([&] { return busy.load(); }));
  old_connection.close();
  auto new_connection = connectTo("127.0.0.1", 21399);
  ASSERT_TRUE(new_connection.valid());

  ASSERT_TRUE(waitFor([&] { return recorder.connects() == 2; }));
  EXPECT_EQ(recorder.disconnects(), 1u);
}

TEST(TCPServer, twoClientsWithoutLimit)
{
  Recorder recorder;
  comm::TCPServer server(21111);
  recorder.attach(server);
  server.start();
  auto a = connectTo("127.0.0.1", 21111);
  auto b = connectTo("127.0.0.1", 21111);
  ASSERT_TRUE(waitFor([&] { return recorder.connects() == 2; }));
  a.write("a");
  ASSERT_TRUE(waitFor([&] { return recorder.text() == "a"; }));
  b.write("b");
  ASSERT_TRUE(waitFor([&] { return recorder.text() == "ab"; }));
}

TEST(TCPServer, refusesOtherPeers)
{
  Recorder recorder;
  comm::TCPServer server(21112);
  recorder.attach(server);
  server.setAllowedPeer("127.0.0.1");
  server.start();

  auto stranger = connectTo("127.0.0.1", 21112, "127.0.0.2");
  ASSERT_TRUE(stranger.valid());
  EXPECT_TRUE(stranger.closedByPeer());
  EXPECT_EQ(recorder.connects(), 0u);

  auto robot = connectTo("127.0.0.1", 21112, "127.0.0.1");
  ASSERT_TRUE(waitFor([&] { return recorder.connects() == 1; }));
  EXPECT_THROW(server.setAllowedPeer("no.such.host.invalid"), UrException);
}

TEST(TCPServer, bindFailureThrowsAfterTheGivenTries)
{
  comm::TCPServer first(21113);
  EXPECT_THROW(comm::TCPServer(21113), UrException);
  EXPECT_THROW(comm::TCPServer(21113, 2, std::chrono::milliseconds(10)), UrException);
}

TEST(TCPServer, shutdownClosesClientsWithoutCallbacks)
{
  auto server = std::make_unique<comm::TCPServer>(21114);
  Recorder recorder;
  recorder.attach(*server);
  server->start();
  auto client = connectTo("127.0.0.1", 21114);
  ASSERT_TRUE(waitFor([&] { return recorder.connects() == 1; }));
  server->shutdown();
  EXPECT_TRUE(client.closedByPeer());
  server.reset();
  EXPECT_EQ(recorder.disconnects(), 0u);
  // The port is free again.
  EXPECT_NO_THROW(comm::TCPServer(21114));
}

// A flood of connections from a foreign peer gives one line per peer, not one per connection.
TEST(TCPServer, refusalsAreLoggedOncePerPeer)
{
  Recorder recorder;  // outlives the server thread
  comm::TCPServer server(21115);
  recorder.attach(server);
  server.setAllowedPeer("127.0.0.1");
  server.start();
  LogCapture log;

  for (const char* peer : { "127.0.0.2", "127.0.0.3" })
  {
    for (int i = 0; i < 300; ++i)
    {
      auto stranger = connectTo("127.0.0.1", 21115, peer);
      ASSERT_TRUE(stranger.valid());
      EXPECT_TRUE(stranger.closedByPeer());
    }
    EXPECT_EQ(log.count(std::string("refused connection from ") + peer), 1u);
  }
  EXPECT_EQ(log.count("refused connection"), 2u);
  EXPECT_EQ(recorder.connects(), 0u);
}

// Clients that arrive while the server thread is busy wait in the listen backlog: a robot program opening its
// connections during a burst of other connections still gets through.
TEST(TCPServer, connectionsWaitInTheBacklogWhileTheServerIsBusy)
{
  Recorder recorder;  // both outlive the server thread
  std::atomic<bool> busy{ false };
  comm::TCPServer server(21116);
  recorder.attach(server);
  server.setMessageCallback([&](const socket_t, char*, int) {
    busy = true;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  server.start();
  auto first = connectTo("127.0.0.1", 21116);
  first.write("x");
  ASSERT_TRUE(waitFor([&] { return busy.load(); }));

  // Non-blocking connects: a full backlog drops the handshake, which then only completes on a retransmission a second
  // later.
  constexpr int count = 64;
  std::vector<Connection> clients;
  for (int i = 0; i < count; ++i)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto addr = makeAddress("127.0.0.1", 21116);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    clients.emplace_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int established = 0;
  for (auto& c : clients)
  {
    pollfd pfd{ c.fd(), POLLOUT, 0 };
    int error = 0;
    socklen_t len = sizeof(error);
    if (::poll(&pfd, 1, 0) > 0 && ::getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
      ++established;
  }
  EXPECT_EQ(established, count);
  ASSERT_TRUE(waitFor([&] { return recorder.connects() == static_cast<size_t>(count) + 1; }));
}
