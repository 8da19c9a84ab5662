// DashboardClient against a scripted dashboard server on loopback.
#include <gtest/gtest.h>

#include "test_utils.h"
#include "ur_client_library/exceptions.h"
#include "ur_client_library/ur/dashboard_client.h"

using namespace urcl;
using namespace urcl_test;

namespace
{
// Address of this test binary: 127.0.0.21, ports 21130..21139.
const char* const HOST = "127.0.0.21";
// The server speaks first: connect() succeeds only after this line has arrived, as the silent
// server in connectFailures shows.
const char* const GREETING = "Connected: Universal Robots Dashboard Server\n";

timeval seconds(int s)
{
  return timeval{ s, 0 };
}
}  // namespace

TEST(DashboardClient, exchangesLines)
{
  // This lambda is the server's side of the dialogue. It runs alongside the client code below, and
  // its readLine() yields the command without the line end.
  FakePeer server(HOST, 21130, [](Connection& c) {
    c.write(GREETING);
    EXPECT_EQ(c.readLine(), "power on");
    c.write("Powering on\n");
    EXPECT_EQ(c.readLine(), "robotmode");
    // Ends in CR LF, while the client is expected to return the answer with both characters
    // removed.
    c.write("Robotmode: IDLE\r\n");
    EXPECT_EQ(c.readLine(), "quit");
    c.write("Disconnected\n");
    c.closedByPeer();
  });
  DashboardClient client(HOST, 21130);
  EXPECT_EQ(client.getState(), comm::SocketState::Invalid);
  // Sending before connect() throws instead of connecting implicitly.
  EXPECT_THROW(client.sendAndReceive("power on\n"), UrException);
  ASSERT_TRUE(client.connect(0, std::chrono::seconds(10)));
  EXPECT_EQ(client.getState(), comm::SocketState::Connected);
  client.setReceiveTimeout(seconds(5));
  EXPECT_EQ(client.sendAndReceive("power on\n"), "Powering on");
  // The command has no line feed here. The client has to add it, or the server's readLine() would
  // not see a complete line.
  EXPECT_EQ(client.sendAndReceive("robotmode"), "Robotmode: IDLE");
  EXPECT_EQ(client.sendAndReceive("quit\n"), "Disconnected");
  client.disconnect();
  EXPECT_EQ(client.getState(), comm::SocketState::Closed);
  EXPECT_THROW(client.sendAndReceive("play\n"), UrException);
}

TEST(DashboardClient, timeoutThenTheLateAnswerIsDropped)
{
  // The two flags put both threads in order: the server holds its answer back until the client has
  // timed out, and the client sends its next command only after that answer is out.
  std::atomic<bool> timed_out{ false };
  std::atomic<bool> late_answer_sent{ false };
  FakePeer server(HOST, 21131, [&](Connection& c) {
    c.write(GREETING);
    EXPECT_EQ(c.readLine(), "load /programs/slow.urp");
    waitFor([&] { return timed_out.load(); });
    c.write("Loading program: /programs/slow.urp\n");
    late_answer_sent = true;
    EXPECT_EQ(c.readLine(), "running");
    c.write("Program running: false\n");
    c.closedByPeer();
  });
  DashboardClient client(HOST, 21131);
  ASSERT_TRUE(client.connect());
  // 300000 microseconds are 0.3 s, which keeps the wait for the intended timeout short.
  client.setReceiveTimeout(timeval{ 0, 300000 });
  EXPECT_THROW(client.sendAndReceive("load /programs/slow.urp\n"), TimeoutException);
  timed_out = true;
  ASSERT_TRUE(waitFor([&] { return late_answer_sent.load(); }));
  // The flag only says that the server's write returned. Waiting for readable data makes sure the
  // late line has reached this socket, so the next command really finds something to drop.
  ASSERT_TRUE(client.waitReadable(std::chrono::seconds(5)));  // the late bytes are there
  client.setReceiveTimeout(seconds(5));
  // The second command gets its own answer, not the late one of the first.
  EXPECT_EQ(client.sendAndReceive("running\n"), "Program running: false");
}

TEST(DashboardClient, unaskedBytesAreDroppedWithOneWarningAndAFloodClosesTheConnection)
{
  // Noise of every byte value but the line feed, sent before the command.
  const auto noise = [](size_t n) {
    std::string bytes(n, '\0');
    // As 7 and 256 share no factor, i * 7 + 1 runs through every byte value in 256 steps. The line
    // feed turns up at i = 111 (778 % 256 = 10) and is replaced by 0, so the noise never forms a
    // complete line.
    for (size_t i = 0; i < n; ++i)
      bytes[i] = static_cast<char>((i * 7 + 1) % 256 == '\n' ? 0 : (i * 7 + 1) % 256);
    return bytes;
  };
  struct Case
  {
    size_t bytes;
    bool answered;
  };
  int port = 21135;
  // 20000 bytes are dropped and the command is answered. The second case is 4096 bytes over the
  // longest line the client accepts, so it must give up the connection.
  for (const Case& test_case : { Case{ 20000, true }, Case{ DashboardClient::MAX_LINE_LENGTH + 4096, false } })
  {
    SCOPED_TRACE(test_case.bytes);
    std::atomic<bool> sent{ false };
    FakePeer server(HOST, port, [&](Connection& c) {
      c.write(GREETING);
      c.write(noise(test_case.bytes));
      sent = true;
      // Not an expectation, because in the flood case the client may close before it sends any
      // command.
      if (c.readLine() == "robotmode")
        c.write("Robotmode: RUNNING\n");
      c.closedByPeer();
    });
    LogCapture log;
    DashboardClient client(HOST, port++);
    ASSERT_TRUE(client.connect());
    client.setReceiveTimeout(seconds(5));
    ASSERT_TRUE(waitFor([&] { return sent.load(); }));
    // The write having returned does not mean that the bytes have arrived, so allow them a moment
    // to queue up in front of the command.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (test_case.answered)
    {
      EXPECT_EQ(client.sendAndReceive("robotmode\n"), "Robotmode: RUNNING");
    }
    else
    {
      EXPECT_THROW(client.sendAndReceive("robotmode\n"), UrException);
      EXPECT_NE(client.getState(), comm::SocketState::Connected);
    }
    // One warning per connection, even though this much noise may take several reads to drain.
    EXPECT_EQ(log.count("stale bytes"), 1u);
  }
}

TEST(DashboardClient, closedConnectionThrows)
{
  FakePeer server(HOST, 21132, [](Connection& c) {
    c.write(GREETING);
    c.readLine();
    // Closes after taking the command but without answering, so the client is left waiting on a
    // connection that ends.
    c.close();
  });
  DashboardClient client(HOST, 21132);
  ASSERT_TRUE(client.connect());
  client.setReceiveTimeout(seconds(5));
  // The handlers go from the special to the general: a TimeoutException is reported as a failure,
  // and any other UrException is the expected outcome.
  try
  {
    client.sendAndReceive("play\n");
    ADD_FAILURE() << "no exception";
  }
  catch (const TimeoutException&)
  {
    ADD_FAILURE() << "a closed connection is not a timeout";
  }
  catch (const UrException&)
  {
  }
  EXPECT_NE(client.getState(), comm::SocketState::Connected);
  EXPECT_THROW(client.sendAndReceive("play\n"), UrException);
}

TEST(DashboardClient, connectFailures)
{
  // Nobody listens: one attempt, false.
  DashboardClient nobody(HOST, 21133);
  EXPECT_FALSE(nobody.connect(0, std::chrono::seconds(10)));
  EXPECT_NE(nobody.getState(), comm::SocketState::Connected);

  // A server that never greets.
  FakePeer silent(HOST, 21134, [](Connection& c) { c.closedByPeer(); });
  DashboardClient client(HOST, 21134);
  // Set before connect(), so that it also bounds the wait for the greeting to 0.3 s.
  client.setReceiveTimeout(timeval{ 0, 300000 });
  EXPECT_FALSE(client.connect());
  EXPECT_NE(client.getState(), comm::SocketState::Connected);
}
