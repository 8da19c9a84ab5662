// The program loader's pieces that need no ROS master: the variable script, program name matching,
// the script channel against fake peers, and the confirmation listener.
#include "zantor_ur_io_adapter/ur_program_loader.h"

#include "log_capture.h"  // the driver's test helper

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <locale>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <ros/console.h>
#include <ros/time.h>

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace
{
// Addresses and ports of this file (see the README's test address list).
const char* const PEER_ADDRESS = "127.0.12.20";
const char* const OTHER_ADDRESS = "127.0.12.21";
const int PEER_PORT = 26230;
// Kept apart from PEER_PORT because its test leaves the accept queue filled up.
const int SILENT_PORT = 26231;
const int LISTENER_PORT = 26232;
// No test in this file listens here; ConnectionRefused depends on that.
const int CLOSED_PORT = 26233;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// The orientation is given as x, y, z, w, so { 0, 0, 0, 1 } is no rotation.
pelvadra_msgs::PoseVariable pose(const std::string& name, std::array<double, 3> p, std::array<double, 4> q)
{
  pelvadra_msgs::PoseVariable v;
  v.name = name;
  v.value.position.x = p[0];
  v.value.position.y = p[1];
  v.value.position.z = p[2];
  v.value.orientation.x = q[0];
  v.value.orientation.y = q[1];
  v.value.orientation.z = q[2];
  v.value.orientation.w = q[3];
  return v;
}

// The message type is named by the caller and the value type deduced; the assignment converts, as
// from the int 3 to a uint8 field.
template <typename Variable, typename Value>
Variable variable(const std::string& name, Value value)
{
  Variable v;
  v.name = name;
  v.value = value;
  return v;
}

// Builds the whole expected text: the head, one line per entry, the confirmation line with the
// address, and the tail. script({}) is the program without variables. The default address equals
// the one most tests pass to variableScript().
std::string script(const std::vector<std::string>& lines, const std::string& address = "10.0.0.5")
{
  std::string text = "def setVariableProg():\n";
  for (const auto& line : lines)
  {
    text += line + "\n";
  }
  return text + "socket_open(\"" + address + "\", 50000)\nend\n";
}

// A listening socket on address:port; peers are served one at a time by `serve` on a thread.
class FakePeer
{
public:
  // Binds and listens on the caller's thread, so a test may connect as soon as the constructor has
  // returned. The thread then accepts a single connection, runs serve on it and closes it. With a
  // null serve nobody accepts and connections stay in the kernel's queue.
  FakePeer(const std::string& address, int port, std::function<void(int)> serve, int backlog = 16)
  {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The tests reuse the same port one after another. Without this option bind() can fail while
    // connections of the previous peer linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, backlog) != 0)
    {
      throw std::runtime_error("fake peer cannot listen on " + address + ":" + std::to_string(port));
    }
    if (serve)
    {
      // serve is copied because the parameter is gone once the constructor returns; fd is read
      // through this, after it has been set and before the destructor closes it.
      thread = std::thread([this, serve] {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client >= 0)
        {
          serve(client);
          ::close(client);
        }
      });
    }
  }
  // The order matters: shutdown() wakes a thread still blocked in accept(), join() waits for serve
  // to end, and only then is the descriptor closed, so its number cannot be reused while the
  // thread still works with it.
  ~FakePeer()
  {
    ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable())
    {
      thread.join();
    }
    ::close(fd);
  }

private:
  int fd = -1;
  std::thread thread;
};

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test program. A short send counts as a failure, and ASSERT leaves only this helper, not
// the calling test.
void sendAll(int fd, const std::string& bytes)
{
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Waits until the host closes its end (or 10 s pass).
void waitForClose(int fd)
{
  // The timeout bounds each recv(), so every byte received starts it anew. recv() gives 0 when the
  // host closes and -1 on timeout or error, and both end the loop. Received bytes are dropped.
  timeval tv{ 10, 0 };
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char byte;
  while (::recv(fd, &byte, 1, 0) > 0)
  {
  }
}

// The controller's version message: size, type 20, timestamp, source, sub-type 3, name length, name.
std::string versionMessage(uint64_t timestamp)
{
  std::string body;
  body += static_cast<char>(20);
  // Highest byte first, as in the size field below.
  for (int shift = 56; shift >= 0; shift -= 8)
  {
    body += static_cast<char>((timestamp >> shift) & 0xff);
  }
  // The lengths are passed explicitly because the second literal holds zero bytes, at which a
  // plain C string would end.
  body += std::string("\xfe\x03\x09", 3) + "URControl" + std::string("\x05\x0b\x00\x00\x00\x01\x00\x00\x00\x02", 10) +
          "Jun 20 2021, 12:00:00";
  // The size counts its own four bytes: the body is 1 + 8 + 3 + 9 + 10 + 21 = 52 bytes long, so
  // the field holds 56.
  const uint32_t size = static_cast<uint32_t>(body.size() + 4);
  std::string message;
  for (int shift = 24; shift >= 0; shift -= 8)
  {
    message += static_cast<char>((size >> shift) & 0xff);
  }
  return message + body;
}
}  // namespace

// --- Variable script -------------------------------------------------------------------------------

TEST(VariableScript, TextOfEachVariableType)
{
  using Req = pelvadra_msgs::RunProgram::Request;
  // Each case fills a fresh request through fill and compares the complete script, so an extra or
  // misplaced line fails as well; what labels the failure.
  struct Case
  {
    const char* what;
    std::function<void(Req&)> fill;
    std::string expected;
  };
  const std::vector<Case> cases = {
    { "uint8 and float32 (the documented example)",
      [](Req& r) {
        r.uint8_variables.push_back(variable<pelvadra_msgs::UInt8Variable>("count", 3));
        r.float32_variables.push_back(variable<pelvadra_msgs::Float32Variable>("speed", 0.25f));
      },
      script({ "global count = 3", "global speed = 0.250000" }) },
    { "uint8 is a number, never a character",
      [](Req& r) {
        // A uint8 is a character type in C++ and would be streamed as one: 65 would come out as
        // the letter A. 0 and 255 are the ends of the range.
        r.uint8_variables.push_back(variable<pelvadra_msgs::UInt8Variable>("a", 65));
        r.uint8_variables.push_back(variable<pelvadra_msgs::UInt8Variable>("zero", 0));
        r.uint8_variables.push_back(variable<pelvadra_msgs::UInt8Variable>("top", 255));
      },
      script({ "global a = 65", "global zero = 0", "global top = 255" }) },
    { "uint32 in unsigned decimal",
      [](Req& r) {
        // The largest uint32 would show as -1 if it passed through a signed 32-bit type.
        r.uint32_variables.push_back(variable<pelvadra_msgs::UInt32Variable>("big", 4294967295u));
        r.uint32_variables.push_back(variable<pelvadra_msgs::UInt32Variable>("small", 7u));
      },
      script({ "global big = 4294967295", "global small = 7" }) },
    { "float32 widened and written as %f",
      [](Req& r) {
        // Six decimals are kept: 0.1f, which is slightly above 0.1, gives 0.100000 and 1e-7f
        // vanishes to 0.000000, while negative zero keeps its sign. 3e38f is written with all the
        // digits of the nearest float, without an exponent.
        const std::vector<float> values = { 0.1f, -2.5f, -0.0f, 1e-7f, 123456.5f, 3e38f };
        for (std::size_t i = 0; i < values.size(); ++i)
        {
          const std::string name = "f" + std::to_string(i + 1);
          r.float32_variables.push_back(variable<pelvadra_msgs::Float32Variable>(name, values[i]));
        }
      },
      script({ "global f1 = 0.100000", "global f2 = -2.500000", "global f3 = -0.000000", "global f4 = 0.000000",
               "global f5 = 123456.500000", "global f6 = 300000000549775575777803994281145270272.000000" }) },
    { "strings: double quotes become blanks, nothing else changes",
      [](Req& r) {
        // A quote would end the script's string early, so "hi" in quotes arrives as hi between
        // blanks. Backslash, hash, single quotes and the two bytes of a UTF-8 letter must pass
        // unchanged.
        r.string_variables.push_back(variable<pelvadra_msgs::StringVariable>("s1", std::string("\"hi\"")));
        r.string_variables.push_back(variable<pelvadra_msgs::StringVariable>("s2", std::string()));
        r.string_variables.push_back(
            variable<pelvadra_msgs::StringVariable>("s3", std::string("a\\b # c 'd' \xc3\xa9")));
      },
      script({ "global s1 = \" hi \"", "global s2 = \"\"", "global s3 = \"a\\b # c 'd' \xc3\xa9\"" }) },
    { "lists in their order, elements in request order; empty names skipped with their values unchecked",
      [](Req& r) {
        // The request is filled strings first, yet the script must start with the uint8: the order
        // comes from the lists, not from the filling. u_2 ahead of U1 shows that nothing is
        // sorted. The line break, the NaN values and the zero quaternion would each be refused if
        // their names were not empty.
        r.string_variables.push_back(variable<pelvadra_msgs::StringVariable>("s", std::string("x")));
        r.string_variables.push_back(variable<pelvadra_msgs::StringVariable>("", std::string("bad\nvalue")));
        r.float32_variables.push_back(variable<pelvadra_msgs::Float32Variable>("", std::nanf("")));
        r.uint32_variables.push_back(variable<pelvadra_msgs::UInt32Variable>("u_2", 2u));
        r.uint32_variables.push_back(variable<pelvadra_msgs::UInt32Variable>("U1", 1u));
        r.uint8_variables.push_back(variable<pelvadra_msgs::UInt8Variable>("_b", 9));
        r.pose_variables.push_back(pose("", { NaN, 0, 0 }, { 0, 0, 0, 0 }));
      },
      script({ "global _b = 9", "global u_2 = 2", "global U1 = 1", "global s = \"x\"" }) },
    { "only empty names: head, confirmation and tail",
      [](Req& r) { r.uint8_variables.push_back(variable<pelvadra_msgs::UInt8Variable>("", 1)); }, script({}) },
  };
  for (const auto& c : cases)
  {
    Req req;
    c.fill(req);
    EXPECT_EQ(UrProgramLoader::variableScript(req, "10.0.0.5"), c.expected) << c.what;
  }
}

TEST(VariableScript, ConfirmationLineCarriesTheLocalAddress)
{
  // An empty request still yields the head, the confirmation line and the tail, so the two
  // addresses are the only difference. The IPv6 address is written without brackets.
  pelvadra_msgs::RunProgram::Request req;
  EXPECT_EQ(UrProgramLoader::variableScript(req, "127.0.0.1"), script({}, "127.0.0.1"));
  EXPECT_EQ(UrProgramLoader::variableScript(req, "fd00::1"), script({}, "fd00::1"));
}

TEST(VariableScript, PosesAsPositionAndRotationVector)
{
  // Half the square root of two, about 0.7071: the sine and cosine of 45 degrees, so { h, 0, 0, h
  // } is a quarter turn about x, 2 * acos(0.7071) = 1.570796.
  const double h = std::sqrt(0.5);
  struct Case
  {
    std::array<double, 3> position;
    std::array<double, 4> orientation;  // x, y, z, w
    std::string expected;
    // Whether a warning about the quaternion's length must be logged; false demands that none
    // appears.
    bool normalisation_warning;
  };
  // The rotation vector is the unit axis times the angle 2 * acos(w), taken after normalising. For
  // { 0, 0, -h, -h } the angle is 2 * acos(-0.7071) = 4.712389 about -z, hence -4.712389. For { 0,
  // 0, 0.7, 0.75 } it is 2 * atan(0.7 / 0.75) = 1.501858. A w of -1.04 becomes -1, a full turn of
  // 6.283185 with no axis left, which is put on x.
  const std::vector<Case> cases = {
    { { 0.1, 0.2, 0.3 }, { 0, 0, 0, 1 }, "p[0.100000, 0.200000, 0.300000, 0.000000, 0.000000, 0.000000]", false },
    { { 0.1, 0.2, 0.3 }, { 0, 0, 1, 0 }, "p[0.100000, 0.200000, 0.300000, 0.000000, 0.000000, 3.141593]", false },
    { { -1, 0, -0.0 }, { h, 0, 0, h }, "p[-1.000000, 0.000000, -0.000000, 1.570796, 0.000000, 0.000000]", false },
    // The rotation is not reduced to the shorter way round.
    { { 0, 0, 0 }, { 0, 0, -h, -h }, "p[0.000000, 0.000000, 0.000000, 0.000000, 0.000000, -4.712389]", false },
    // Far from unit length: normalised, with the warning.
    { { 0, 0, 0 }, { 0, 0, 0, 2 }, "p[0.000000, 0.000000, 0.000000, 0.000000, 0.000000, 0.000000]", true },
    { { 0, 0, 0 }, { 0, 0, 2, 0 }, "p[0.000000, 0.000000, 0.000000, 0.000000, 0.000000, 3.141593]", true },
    // Within the tolerance: normalised without the warning; w beyond -1 and 1.
    { { 0, 0, 0 }, { 0, 0, 0, -1.04 }, "p[0.000000, 0.000000, 0.000000, 6.283185, 0.000000, 0.000000]", false },
    { { 0, 0, 0 }, { 0, 0, 0, 1.04 }, "p[0.000000, 0.000000, 0.000000, 0.000000, 0.000000, 0.000000]", false },
    // 5 % long with w above 1: the small rotation about x is kept (2 atan(0.0625)).
    { { 0, 0, 0 }, { 0.064, 0, 0, 1.024 }, "p[0.000000, 0.000000, 0.000000, 0.124838, 0.000000, 0.000000]", false },
    { { 0, 0, 0 }, { 0, 0, 0.7, 0.75 }, "p[0.000000, 0.000000, 0.000000, 0.000000, 0.000000, 1.501858]", false },
    // Near w = -1 the axis keeps unit length: a rotation of 2π - 2e-7 about y, not a per cent more.
    { { 0, 0, 0 }, { 0, -1e-7, 0, -1 }, "p[0.000000, 0.000000, 0.000000, 0.000000, -6.283185, 0.000000]", false },
    // Axis too short to divide by: the angle goes to x.
    { { 0, 0, 0 }, { 1e-9, 0, 0, -1 }, "p[0.000000, 0.000000, 0.000000, 6.283185, 0.000000, 0.000000]", false },
    // A length whose square overflows or underflows still gives the orientation, not none.
    { { 0, 0, 0 }, { 1e200, 0, 0, 0 }, "p[0.000000, 0.000000, 0.000000, 3.141593, 0.000000, 0.000000]", true },
    { { 0, 0, 0 }, { 0, 0, -1e300, 1e300 }, "p[0.000000, 0.000000, 0.000000, 0.000000, 0.000000, -1.570796]", true },
    { { 0, 0, 0 }, { 1e-200, 0, 0, 1e-200 }, "p[0.000000, 0.000000, 0.000000, 1.570796, 0.000000, 0.000000]", true },
    { { 0, 0, 0 }, { 0, 5e-324, 0, 0 }, "p[0.000000, 0.000000, 0.000000, 0.000000, 3.141593, 0.000000]", true },
  };
  LogCapture log;
  for (const auto& c : cases)
  {
    pelvadra_msgs::RunProgram::Request req;
    req.pose_variables.push_back(pose("target", c.position, c.orientation));
    // Cleared for each case, or the warning of an earlier quaternion would count for the next one.
    log.clear();
    EXPECT_EQ(UrProgramLoader::variableScript(req, "10.0.0.5"), script({ "global target = " + c.expected }))
        << c.expected;
    EXPECT_EQ(log.contains(ros::console::levels::Warn, "MSG to TF: Quaternion Not Properly Normalized"),
              c.normalisation_warning)
        << c.expected;
  }
}

TEST(VariableScript, RefusesWhatIsNoUrScript)
{
  using Req = pelvadra_msgs::RunProgram::Request;
  // error is the start of the expected message, not necessarily all of it.
  struct Case
  {
    std::function<void(Req&)> fill;
    std::string error;
  };
  // These helpers return closures that run later, in the loop below, so they capture their
  // arguments by value.
  const auto u8 = [](const std::string& name) {
    return [name](Req& r) { r.uint8_variables.push_back(variable<pelvadra_msgs::UInt8Variable>(name, 1)); };
  };
  // Takes a std::string so that a value built with an explicit length keeps its zero byte.
  const auto str = [](const std::string& value) {
    return [value](Req& r) { r.string_variables.push_back(variable<pelvadra_msgs::StringVariable>("s", value)); };
  };
  const auto pos = [](std::array<double, 3> position, std::array<double, 4> orientation) {
    return [=](Req& r) { r.pose_variables.push_back(pose("p", position, orientation)); };
  };
  // A line break in a name or a string would start a further line in the script. Bytes of a
  // refused name are quoted as \x0a or \xc3\xa9, which keeps the message on one line. A zero
  // quaternion is finite but names no orientation, so it fails with another message than NaN does.
  const std::vector<Case> cases = {
    { u8("1abc"), "Variable name '1abc' is no URScript identifier" },
    { u8("a\nb"), "Variable name 'a\\x0ab' is no URScript identifier" },
    { u8("x = 1\nstop"), "Variable name 'x = 1\\x0astop' is no URScript identifier" },
    { u8("caf\xc3\xa9"), "Variable name 'caf\\xc3\\xa9' is no URScript identifier" },
    { str("a\nb"), "String variable s holds a line break" },
    { str("a\rb"), "String variable s holds a line break" },
    { str(std::string("a\0b", 3)), "String variable s holds a control character" },
    { str("a\x7f"), "String variable s holds a control character" },
    { [](Req& r) { r.float32_variables.push_back(variable<pelvadra_msgs::Float32Variable>("f", -INFINITY)); },
      "Float32 variable f is not a finite number" },
    { pos({ 0, INF, 0 }, { 0, 0, 0, 1 }), "Pose variable p is not a finite number" },
    { pos({ 0, 0, 0 }, { 0, 0, 0, 0 }), "Error while processing pose argument p (see log)" },
    { pos({ 0, 0, 0 }, { NaN, 0, 0, 1 }), "Pose variable p is not a finite number" },
  };
  for (const auto& c : cases)
  {
    Req req;
    c.fill(req);
    // Only std::runtime_error is caught here; another exception type leaves the loop and fails the
    // test.
    try
    {
      UrProgramLoader::variableScript(req, "10.0.0.5");
      ADD_FAILURE() << "accepted, expected: " << c.error;
    }
    catch (const std::runtime_error& e)
    {
      // rfind() with start position 0 can match only at the beginning, so this is a prefix test
      // and the message may go on after it.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

// A process locale with a decimal comma and digit grouping does not reach the script.
TEST(VariableScript, NumbersIgnoreTheProcessLocale)
{
  // With this facet a stream that follows the global locale would write 1234567 as 1.234.567 and a
  // comma before the decimals.
  struct Comma : std::numpunct<char>
  {
    char do_decimal_point() const override
    {
      return ',';
    }
    char do_thousands_sep() const override
    {
      return '.';
    }
    std::string do_grouping() const override
    {
      // The grouping is read as character values: "\3" means groups of three digits, not the digit
      // 3.
      return "\3";
    }
  };
  // The new locale takes ownership of the facet, so nothing deletes it here. The call returns the
  // locale that was global until now.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
  pelvadra_msgs::RunProgram::Request req;
  // 1234567.5 is exactly representable as a float, so the expected digits are not blurred by
  // rounding.
  req.float32_variables.push_back(variable<pelvadra_msgs::Float32Variable>("f", 1234567.5f));
  req.uint32_variables.push_back(variable<pelvadra_msgs::UInt32Variable>("u", 1234567u));
  req.pose_variables.push_back(pose("p", { 1000.5, 0, 0 }, { 0, 0, 0, 1 }));
  const std::string text = UrProgramLoader::variableScript(req, "10.0.0.5");
  // Restored before the comparison, so that neither its failure text nor later tests run under the
  // comma locale.
  std::locale::global(previous);
  EXPECT_EQ(text, script({ "global u = 1234567", "global f = 1234567.500000",
                           "global p = p[1000.500000, 0.000000, 0.000000, 0.000000, 0.000000, 0.000000]" }));
}

// --- Program names ---------------------------------------------------------------------------------

TEST(ProgramMatches, ComparesLiterally)
{
  struct Case
  {
    std::string loaded, name;
    bool matches;
  };
  // A match needs the whole path or a tail that begins right after a "/": xzantor.urp ends with
  // the name but is refused. As patterns, "zantor.urp" would also fit zantorXurp, ".*" would fit
  // everything and "(" would be malformed; compared literally they fit only themselves. An empty
  // name matches nothing.
  const std::vector<Case> cases = {
    { "/programs/zantor.urp", "zantor.urp", true },
    { "zantor.urp", "zantor.urp", true },
    { "/programs/sub/zantor.urp", "sub/zantor.urp", true },
    { "/programs/zantorXurp", "zantor.urp", false },
    { "/programs/xzantor.urp", "zantor.urp", false },
    { "/programs/zantor.urp.bak", "zantor.urp", false },
    { "/programs/other.urp", "x|.*", false },
    { "/programs/other.urp", ".*", false },
    { "/programs/a.urp", "(", false },
    { "/programs/x|.*", "x|.*", true },
    { "/programs/zantor.urp", "", false },
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(UrProgramLoader::programMatches(c.loaded, c.name), c.matches) << c.loaded << " / " << c.name;
  }
}

// --- Script channel ---------------------------------------------------------------------------------

class ScriptChannel : public ::testing::Test
{
protected:
  // Opens the channel to the fake peer; returns the error text, empty on success.
  std::string open(int port = PEER_PORT)
  {
    // Turning the exception into its text lets a test check success and the exact failure with one
    // comparison.
    try
    {
      UrProgramLoader::openScriptChannel(io, socket, PEER_ADDRESS, port);
      return "";
    }
    catch (const std::exception& e)
    {
      // Leaves the member socket closed after a failure, whatever stage the attempt had reached.
      socket.close();
      return e.what();
    }
  }
  double elapsed(Clock::time_point since)
  {
    // Measured on the steady clock, so a change of the system time does not disturb the bounds.
    return std::chrono::duration<double>(Clock::now() - since).count();
  }

  boost::asio::io_context io;
  // Declared after io because it refers to it: members are destroyed in reverse order, so the
  // socket goes first.
  tcp::socket socket{ io };
};

TEST_F(ScriptChannel, BannerVariantsThatPass)
{
  using Segments = std::vector<std::string>;
  // Each string is sent on its own, so the expected text must be found across reads, with or
  // without line ends. The header full of 0x0A bytes must not be taken for finished lines.
  const std::vector<Segments> cases = {
    { "URControl\n" },
    { "URCon", "trol\n" },                      // split inside the word
    { "a\nb\nURControl" },                      // no line end after the text
    { "\n", "URControl" },                      // a line end before the text
    { versionMessage(0x0a0a0a0a0a0a0a0aull) },  // a binary header full of 0x0A bytes
    { versionMessage(42) + "\n" },
  };
  for (const auto& segments : cases)
  {
    FakePeer peer(PEER_ADDRESS, PEER_PORT, [&](int fd) {
      for (const auto& s : segments)
      {
        sendAll(fd, s);
        // The pause makes it likely that the segments arrive in separate reads instead of being
        // merged.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      waitForClose(fd);
    });
    EXPECT_EQ(open(), "") << segments[0];
    // Closed before the peer goes out of scope: the peer's destructor joins the thread, and
    // waitForClose() would otherwise hold it for up to 10 s.
    socket.close();
  }
}

TEST_F(ScriptChannel, TextThenCloseStillPasses)
{
  // The peer closes straight after sending; the text that arrived counts, not the end of the
  // stream behind it.
  FakePeer peer(PEER_ADDRESS, PEER_PORT, [](int fd) { sendAll(fd, "URControl"); });
  EXPECT_EQ(open(), "");
}

TEST_F(ScriptChannel, ClosedBeforeTheTextIsAReadError)
{
  // Several complete lines without the expected text, then the end of the stream: the error is the
  // one from reading, not the refusal of a wrong banner.
  FakePeer peer(PEER_ADDRESS, PEER_PORT, [](int fd) { sendAll(fd, "x\n\ny\n"); });
  EXPECT_EQ(open(), "End of file");
}

TEST_F(ScriptChannel, WrongBannerIsRefusedAtTheTimeBound)
{
  // The peer stays connected after its foreign greeting, so the end of the stream cannot decide
  // the result.
  FakePeer peer(PEER_ADDRESS, PEER_PORT, [](int fd) {
    sendAll(fd, "Connected: Universal Robots Dashboard Server\n");
    waitForClose(fd);
  });
  const auto start = Clock::now();
  EXPECT_EQ(open(), "Response from UR controller not as expected.");
  // The lower bound shows that the reader keeps waiting for the right text instead of refusing at
  // the first foreign line.
  EXPECT_GE(elapsed(start), 4.9);
}

TEST_F(ScriptChannel, EndlessBytesAreRefusedAtTheByteBound)
{
  // Offers up to 200 * 1000 = 200000 bytes without a line end, made of the first letter of the
  // expected text. The loop stops early when the host has closed and send() fails.
  FakePeer peer(PEER_ADDRESS, PEER_PORT, [](int fd) {
    const std::string noise(1000, 'U');
    for (int i = 0; i < 200 && ::send(fd, noise.data(), noise.size(), MSG_NOSIGNAL) > 0; ++i)
    {
    }
    waitForClose(fd);
  });
  const auto start = Clock::now();
  EXPECT_EQ(open(), "Response from UR controller not as expected.");
  // Well below the 4.9 s seen in the timed cases, so the refusal must come from the amount of
  // data.
  EXPECT_LT(elapsed(start), 4.0);
}

TEST_F(ScriptChannel, SilentPeerTimesOut)
{
  // Connects but sends nothing. The message differs from the wrong banner's: no byte came at all.
  FakePeer peer(PEER_ADDRESS, PEER_PORT, [](int fd) { waitForClose(fd); });
  const auto start = Clock::now();
  EXPECT_EQ(open(), "Connection timed out");
  EXPECT_GE(elapsed(start), 4.9);
}

TEST_F(ScriptChannel, ConnectionRefused)
{
  // Nothing listens there, so the kernel refuses at once. The "connect: " in front sets this stage
  // apart from errors while reading.
  EXPECT_EQ(open(CLOSED_PORT), "connect: Connection refused");
}

TEST_F(ScriptChannel, ConnectThatNeverCompletesTimesOut)
{
  // A listener that never accepts drops new connection requests once its queue is full.
  FakePeer peer(PEER_ADDRESS, SILENT_PORT, nullptr, 0);
  std::vector<int> fillers;
  // Non-blocking, so that the connects beyond the queue's room return at once too. The descriptors
  // stay open until the end, because they are what keeps the queue full.
  for (int i = 0; i < 4; ++i)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(SILENT_PORT);
    ::inet_pton(AF_INET, PEER_ADDRESS, &sa.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    fillers.push_back(fd);
  }
  // Gives the fillers time to complete their handshakes before the measured attempt starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  // The same timeout text as for a silent peer, but with the "connect: " prefix, since no
  // connection came about.
  EXPECT_EQ(open(SILENT_PORT), "connect: Connection timed out");
  EXPECT_GE(elapsed(start), 4.9);
  for (const int fd : fillers)
  {
    ::close(fd);
  }
}

// --- Confirmation listener ----------------------------------------------------------------------------

class Confirmation : public ::testing::Test
{
protected:
  // Connects from `from` to the listener; the peer's socket (closed by the caller).
  static int connectFrom(const char* from)
  {
    // Binding to from with port 0 fixes the source address the listener will see and leaves the
    // source port to the kernel. connect() completes as soon as the kernel has queued the
    // connection, so no accept needs to be running yet.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(LISTENER_PORT);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    return fd;
  }
  // Whether the listener closed the connection within 2 s.
  static bool closedByListener(int fd)
  {
    // recv() returns 0 only for an orderly close. If nothing happens for 2 s it returns -1, and
    // the result is false.
    timeval tv{ 2, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
  }

  // The one address whose connections the listener is to hand out; OTHER_ADDRESS stands for
  // everyone else.
  const boost::asio::ip::address controller = boost::asio::ip::make_address(PEER_ADDRESS);
  const std::chrono::milliseconds timeout{ 1000 };
};

TEST_F(Confirmation, QueuedConnectionIsAcceptedAtOnce)
{
  ReverseServer server(controller, LISTENER_PORT, timeout);
  // Connecting before acceptWithTimeout() is called works only because the listener already
  // listens once it is constructed.
  const int peer = connectFrom(PEER_ADDRESS);
  tcp::socket socket(server.getIoContext());
  const auto start = Clock::now();
  EXPECT_TRUE(server.acceptWithTimeout(socket));
  EXPECT_LT(Clock::now() - start, timeout);
  EXPECT_EQ(socket.remote_endpoint().address(), controller);
  ::close(peer);
}

TEST_F(Confirmation, NoConnectionTimesOut)
{
  ReverseServer server(controller, LISTENER_PORT, timeout);
  // The second round uses the same server: a wait that timed out must leave it able to wait again
  // for the full time.
  for (int round = 0; round < 2; ++round)
  {
    tcp::socket socket(server.getIoContext());
    const auto start = Clock::now();
    EXPECT_FALSE(server.acceptWithTimeout(socket));
    EXPECT_GE(Clock::now() - start, timeout);
    EXPECT_FALSE(socket.is_open());
  }
}

TEST_F(Confirmation, OtherAddressesAreClosedAndTheWaitGoesOn)
{
  ReverseServer server(controller, LISTENER_PORT, timeout);
  {
    // Only another host: closed, and the wait ends at its deadline.
    const int other = connectFrom(OTHER_ADDRESS);
    tcp::socket socket(server.getIoContext());
    const auto start = Clock::now();
    EXPECT_FALSE(server.acceptWithTimeout(socket));
    // Turning the stranger away must not end the wait early.
    EXPECT_GE(Clock::now() - start, timeout);
    EXPECT_TRUE(closedByListener(other));
    ::close(other);
  }
  {
    // Another host first, then the controller.
    const int other = connectFrom(OTHER_ADDRESS);
    // The controller connects 300 ms into the wait of 1000 ms, while the other host is already
    // queued ahead of it; the accept has to pass over the first connection and still return the
    // second.
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::close(connectFrom(PEER_ADDRESS));
    });
    tcp::socket socket(server.getIoContext());
    EXPECT_TRUE(server.acceptWithTimeout(socket));
    EXPECT_EQ(socket.remote_endpoint().address(), controller);
    // Joined before the block ends, since destroying a joinable std::thread terminates the
    // program.
    late.join();
    EXPECT_TRUE(closedByListener(other));
    ::close(other);
  }
}

TEST_F(Confirmation, PortInUse)
{
  // A null serve is enough: the port is taken by listening alone. The error must come from the
  // constructor, not from the first wait.
  FakePeer holder("127.0.0.1", LISTENER_PORT, nullptr);
  EXPECT_THROW(ReverseServer(controller, LISTENER_PORT, timeout), boost::system::system_error);
}

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // No NodeHandle is created in these tests, which would otherwise start ROS time;
  // ros::Time::now() throws until it has been initialised.
  ros::Time::init();
  return RUN_ALL_TESTS();
}
