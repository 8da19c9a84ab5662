// Program loader of the IO adapter: dashboard operations, autostart, and run_program.
#include "zantor_ur_io_adapter/ur_program_loader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <std_srvs/Trigger.h>
#include <ur_dashboard_msgs/GetLoadedProgram.h>
#include <ur_dashboard_msgs/IsProgramRunning.h>
#include <ur_dashboard_msgs/Load.h>

using boost::asio::ip::tcp;

namespace
{
const std::string ROBOT_MODE_TOPIC = "/ur_hardware_interface/robot_mode";
const std::string DASHBOARD_SERVICE_PREFIX = "/ur_hardware_interface/dashboard/";
const std::string DEFAULT_AUTOSTART_PROGRAM = "zantor.urp";
// The leading "~" makes this and the other three keys private names of the node, resolved below
// the node's own name. Log lines drop the "~" with substr(1).
const std::string ENABLE_AUTOSTART_KEY = "~enable_autostart";
const std::string AUTOSTART_PROGRAM_NAME_KEY = "~autostart_ur_program_name";
const std::string AUTOSTART_SLEEP_ON_RETRY_KEY = "~autostart_sleep_on_retry";
const std::string WRITE_VARIABLE_SLEEP_KEY = "~write_variable_sleep";
const std::string EXPECTED_BANNER = "URControl";

// These limits and poll intervals are in seconds, while the limits of the script channel in the
// header are milliseconds. LOAD_TIMEOUT bounds the wait for a loaded program and START_WATCHDOG
// the wait for a played one to be seen running.
const double LOAD_TIMEOUT = 5.0;
const double START_WATCHDOG = 0.5;
const double LOAD_POLL = 0.1;
const double RUNNING_POLL = 0.01;
const int AUTOSTART_ATTEMPTS = 4;
// ros::Duration holds whole seconds in 32 bits.
const double MAX_PAUSE = 2147483647.0;
// Bytes of a robot reply shown in a log line.
const std::size_t MAX_LOGGED_REPLY = 256;

using Clock = std::chrono::steady_clock;

// Completion of one asynchronous operation. Handlers hold it by shared pointer, so a handler that
// runs after its wait was given up touches nothing that is gone.
struct Completion
{
  // Needed beside the error code, because a default error_code reads as success: without this flag
  // a pending operation could not be told from one that finished well.
  bool done = false;
  boost::system::error_code error;
  std::size_t bytes = 0;
};

// Runs `io` until the operation behind `state` completes or the deadline passes. Returns false on the
// deadline; the caller then cancels the operation.
bool runUntil(boost::asio::io_context& io, const std::shared_ptr<Completion>& state, Clock::time_point deadline)
{
  // An io_context that ran out of work stays stopped, and running it again would return at once.
  // The restart lets several operations in a row share one context, as resolve, connect, read and
  // write do on the script channel.
  io.restart();
  // One handler runs per step, so the flag is tested after each. A result of 0 means that the
  // deadline passed or that no work is left; in both cases done keeps its value and tells the
  // caller what happened.
  while (!state->done && io.run_one_until(deadline) > 0)
  {
  }
  return state->done;
}

// Runs the handlers of operations just cancelled, so that none is left for a later run.
void drain(boost::asio::io_context& io)
{
  // The restart is needed here too, since the context may have stopped. poll() then runs just the
  // handlers that are ready and does not block, which suits cancelled operations: their handlers
  // are queued with an error.
  io.restart();
  io.poll();
}

[[noreturn]] void throwTimeout(const std::string& what)
{
  throw boost::system::system_error(boost::asio::error::timed_out, what);
}

// Waits at most `limit` for the socket operation behind `state`. When the time runs out, the socket is
// closed and timed_out thrown; an error of the operation is thrown with `what` in front.
void awaitSocketOperation(boost::asio::io_context& io, tcp::socket& socket, const std::shared_ptr<Completion>& state,
                          Clock::duration limit, const std::string& what)
{
  if (!runUntil(io, state, Clock::now() + limit))
  {
    boost::system::error_code ignored;
    // Closing cancels the pending operation, and the drain after it runs its handler while the
    // caller's buffers still exist. The socket cannot be used again after a timeout without a new
    // connect.
    socket.close(ignored);
    drain(io);
    throwTimeout(what);
  }
  if (state->error)
  {
    throw boost::system::system_error(state->error, what);
  }
}

// Text for a log line or an error message: bytes outside printable ASCII as \xHH, at most `limit` bytes.
std::string printable(const std::string& text, std::size_t limit = std::string::npos)
{
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i)
  {
    // Without the cast a byte such as 0xe9 could be a negative char, which would be printed with
    // its sign extension instead of as \xe9.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7f)
    {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
    else
    {
      out += static_cast<char>(c);
    }
  }
  // The limit counts bytes of the input, so escapes can make the result up to four times as long,
  // plus the dots. With the default limit npos this test is never true and the text is given in
  // full.
  if (text.size() > limit)
  {
    out += "...";
  }
  return out;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
  // The size test comes first because text.size() - suffix.size() would wrap around for a suffix
  // longer than the text.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ASCII letters, digits and underscores, not beginning with a digit.
bool isIdentifier(const std::string& name)
{
  if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
  {
    return false;
  }
  for (const char c : name)
  {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok)
    {
      return false;
    }
  }
  return true;
}

// The name is pasted into the script unquoted, so a blank, a line break or an operator in it would
// change the program. The message passes through printable() because the refused name may hold
// just such bytes.
void checkName(const std::string& name)
{
  if (!isIdentifier(name))
  {
    throw std::runtime_error("Variable name '" + printable(name) +
                             "' is no URScript identifier (ASCII letters, digits and underscores, not beginning "
                             "with a digit)");
  }
}

void checkFinite(double value, const std::string& what, const std::string& name)
{
  if (!std::isfinite(value))
  {
    throw std::runtime_error(what + " variable " + name + " is not a finite number");
  }
}

// The string literal of a value: double quotes become blanks; control characters are refused.
std::string stringLiteral(const std::string& value, const std::string& name)
{
  // The value is placed between double quotes, so a quote inside it would end the literal early;
  // it is replaced, not escaped. The value a"b becomes "a b" and keeps its length.
  std::string literal = "\"";
  for (const char c : value)
  {
    if (c == '\n' || c == '\r')
    {
      throw std::runtime_error("String variable " + name + " holds a line break");
    }
    // The cast keeps bytes from 0x80 up, such as those of UTF-8 text, out of this test: as
    // negative chars they would count as below 0x20. Tabs are refused here; line breaks got their
    // own message above.
    if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7f)
    {
      throw std::runtime_error("String variable " + name + " holds a control character");
    }
    literal += c == '"' ? ' ' : c;
  }
  return literal + "\"";
}

void pause(double seconds)
{
  // A negative ros::Duration never ends its sleep.
  if (seconds > 0.0)
  {
    ros::Duration(seconds).sleep();
  }
}

// Answer text of a dashboard response: "answer", or "message" for the Trigger services.
template <typename Response>
std::string answerOf(const Response& res)
{
  return res.answer;
}

// Being no template, this overload wins over the template above for Trigger responses, which have
// no "answer" field. A dashboard service with yet another field name needs its own overload.
std::string answerOf(const std_srvs::Trigger::Response& res)
{
  return res.message;
}
}  // namespace

// --- ReverseServer ---------------------------------------------------------------------------------

ReverseServer::ReverseServer(const boost::asio::ip::address& controller, int port, std::chrono::milliseconds timeout)
  : acceptor(ioContext), timer(ioContext), controller(controller), timeout(timeout)
{
  const tcp::endpoint endpoint(tcp::v4(), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol());
  // Must be set before bind. A new listener is made for each run_program call that has variables,
  // and without address reuse the remains of the previous confirmation connection could keep the
  // port from being bound.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(4096);
}

// Two operations race on the context: the timer and an accept. Whichever wins cancels the other,
// so both handlers finish, the context runs out of work and run() returns. The flags are cleared
// and the context restarted first so that a second wait does not see the result of the first.
bool ReverseServer::acceptWithTimeout(tcp::socket& socket)
{
  accepted = false;
  timedOut = false;
  waitSocket = &socket;
  ioContext.restart();
  timer.expires_after(timeout);
  timer.async_wait([this](const boost::system::error_code& error) { timeoutCallback(error); });
  startAccept();
  ioContext.run();
  waitSocket = nullptr;
  return accepted;
}

void ReverseServer::startAccept()
{
  acceptor.async_accept(*waitSocket, [this](const boost::system::error_code& error) { acceptCallback(error); });
}

void ReverseServer::timeoutCallback(const boost::system::error_code& error)
{
  if (error)
  {
    return;  // cancelled: a connection was accepted
  }
  // Set before the cancel because an accept may have completed already, with its handler still
  // queued; cancel() cannot recall that one. If it brings a stranger, acceptCallback must not
  // start another accept: no timer would be left to end it and run() would not return.
  timedOut = true;
  acceptor.cancel();
}

void ReverseServer::acceptCallback(const boost::system::error_code& error)
{
  if (error)
  {
    return;  // cancelled by the timer, or failed: the wait ends at the deadline
  }
  boost::system::error_code ignored;
  const auto peer = waitSocket->remote_endpoint(ignored);
  if (ignored || peer.address() != controller)
  {
    ROS_WARN_THROTTLE(1.0, "[UrProgramLoader] Closed a connection to port %u from %s: not the robot controller %s",
                      static_cast<unsigned>(acceptor.local_endpoint(ignored).port()),
                      peer.address().to_string().c_str(), controller.to_string().c_str());
    // The same socket object serves the next accept, which needs it closed. The timer is left
    // running, so strangers do not lengthen the wait: one arriving after 3 s of a 5 s timeout
    // leaves 2 s for the controller.
    waitSocket->close(ignored);
    if (!timedOut)
    {
      startAccept();
    }
    return;
  }
  // Without this run() would go on until the timer expired, and a confirmed connection would still
  // take the whole timeout.
  timer.cancel();
  accepted = true;
}

// --- UrProgramLoader: set-up and dashboard operations ------------------------------------------------

UrProgramLoader::UrProgramLoader(std::string ur_ip, const ros::NodeHandle& node_handle)
  : urIp(std::move(ur_ip)), autostartUrProgramName(DEFAULT_AUTOSTART_PROGRAM), nodeHandle(node_handle)
{
}

void UrProgramLoader::init()
{
  runProgramService = nodeHandle.advertiseService("run_program", &UrProgramLoader::runProgram, this);

  bool enable_autostart = true;
  ros::param::param(ENABLE_AUTOSTART_KEY, enable_autostart, true);
  ros::param::param(AUTOSTART_PROGRAM_NAME_KEY, autostartUrProgramName, autostartUrProgramName);
  const double default_sleep = autostartSleepOnRetry;
  ros::param::param(AUTOSTART_SLEEP_ON_RETRY_KEY, autostartSleepOnRetry, default_sleep);
  // Written as a negated range so that NaN, which fails both comparisons, is replaced by the
  // default as well. The upper bound keeps the value within what ros::Duration can hold. Zero is
  // allowed and means a retry without a pause.
  if (!(autostartSleepOnRetry >= 0.0 && autostartSleepOnRetry <= MAX_PAUSE))
  {
    ROS_WARN_STREAM("[UrProgramLoader] " << AUTOSTART_SLEEP_ON_RETRY_KEY.substr(1) << " " << autostartSleepOnRetry
                                         << " is no pause in seconds, using " << default_sleep);
    autostartSleepOnRetry = default_sleep;
  }
  ROS_INFO_STREAM("[UrProgramLoader] Autostart enabled: " << enable_autostart << ", for program "
                                                          << autostartUrProgramName
                                                          << ", sleep on retry: " << autostartSleepOnRetry << "s");
  if (enable_autostart)
  {
    // With a queue of one, mode changes that arrive while a callback blocks the thread are reduced
    // to the newest message.
    robotModeSubscriber = nodeHandle.subscribe(ROBOT_MODE_TOPIC, 1, &UrProgramLoader::robotModeChangedCallback, this);
  }
  ROS_INFO("[UrProgramLoader] urIp: %s, urScriptPort: %d, dashboardServerPort: %d, reverse server port: %d",
           urIp.c_str(), urScriptPort, dashboardServerPort, reverseServerPort);
}

template <typename Service>
void UrProgramLoader::callDashboard(const std::string& service, Service& srv, const std::string& failure_text)
{
  // A fresh client per request: nothing is kept from one call to the next.
  ros::ServiceClient client = nodeHandle.serviceClient<Service>(DASHBOARD_SERVICE_PREFIX + service);
  if (!client.isValid())
  {
    throw std::runtime_error(failure_text);
  }
  if (!client.call(srv))
  {
    throw std::runtime_error(failure_text);
  }
  // Looked at only after the call went through, since the response holds nothing useful before. A
  // refusal by the dashboard adds its answer to the message; a service that is absent or a failed
  // call gives the bare failure text.
  if (!srv.response.success)
  {
    throw std::runtime_error(failure_text + answerOf(srv.response));
  }
}

bool UrProgramLoader::isProgramRunning()
{
  ur_dashboard_msgs::IsProgramRunning srv;
  callDashboard("program_running", srv, "Failed to determine if program is running. answer:  ");
  return srv.response.program_running;
}

std::string UrProgramLoader::getLoadedProgram()
{
  ur_dashboard_msgs::GetLoadedProgram srv;
  callDashboard("get_loaded_program", srv, "Failed to get loaded program from dashboard. answer:  ");
  return srv.response.program_name;
}

bool UrProgramLoader::programMatches(const std::string& loaded, const std::string& name)
{
  // The slash makes the match start at a whole file name: "/programs/zantor.urp" matches
  // "zantor.urp", but "/programs/old_zantor.urp" does not.
  return loaded == name || endsWith(loaded, "/" + name);
}

void UrProgramLoader::startProgram(std::string program)
{
  ur_dashboard_msgs::Load load;
  load.request.filename = program;
  callDashboard("load_program", load, "Failed to load ur program. answer:  ");

  // The wait below compares file names alone, because the dashboard may report the program under
  // another directory than the request named. For "cell/main.urp" it waits for "main.urp"; without
  // a slash the whole text is the name.
  const std::size_t slash = program.rfind('/');
  const std::string name_only = slash == std::string::npos ? program : program.substr(slash + 1);
  ROS_DEBUG_STREAM("[UrProgramLoader] Load program: " << program << ", nameOnly: " << name_only
                                                      << ", loaded is: " << getLoadedProgram());

  const ros::Time start = ros::Time::now();
  // Play acts on whichever program is loaded, so it must not be sent before the new one is
  // reported. The state is asked for before the time is checked, so a program that is loaded
  // already passes without a pause.
  while (!programMatches(getLoadedProgram(), name_only))
  {
    if ((ros::Time::now() - start).toSec() > LOAD_TIMEOUT)
    {
      ROS_ERROR_STREAM("[UrProgramLoader] Load program: " << name_only << ", loaded is: " << getLoadedProgram());
      throw std::runtime_error("Timeout waiting for UR Program to load.");
    }
    ros::Duration(LOAD_POLL).sleep();
  }

  std_srvs::Trigger play;
  callDashboard("play", play, "Failed to play ur program. answer:  ");
}

void UrProgramLoader::stopProgram()
{
  std_srvs::Trigger stop;
  callDashboard("stop", stop, "Failed to stop current ur program. answer:  ");
  ROS_DEBUG("[UrProgramLoader] Waiting for current program to stop");
  // An accepted stop request does not yet mean that the program has ended. Callers load or send
  // the next program right after this method, so it polls until the controller reports that
  // nothing runs.
  while (isProgramRunning())
  {
    ros::Duration(RUNNING_POLL).sleep();
  }
}

// --- Autostart ----------------------------------------------------------------------------------------

void UrProgramLoader::robotModeChangedCallback(const ur_dashboard_msgs::RobotMode& msg)
{
  const int8_t previous = lastRobotMode;
  // Stored before the early return, so that leaving RUNNING is remembered too and the next entry
  // into it triggers the autostart again. Repeated RUNNING messages do nothing.
  lastRobotMode = msg.mode;
  if (previous == ur_dashboard_msgs::RobotMode::RUNNING || msg.mode != ur_dashboard_msgs::RobotMode::RUNNING)
  {
    return;
  }
  ROS_DEBUG("[UrProgramLoader] RobotMode changed to running. Resetting autostart program");
  try
  {
    // At most four attempts with three pauses between them; with the default of 5 s that is 15 s
    // of pausing. This happens inside the callback, so no other callback of the node's single
    // thread runs meanwhile, run_program included.
    for (int attempt = 0;; ++attempt)
    {
      if (resetAutostartProgram())
      {
        return;
      }
      if (attempt == AUTOSTART_ATTEMPTS - 1)
      {
        ROS_ERROR("[UrProgramLoader] Autostart failed!");
        return;
      }
      ROS_WARN("[UrProgramLoader] Autostart failed, trying again shortly...");
      pause(autostartSleepOnRetry);
    }
  }
  catch (const std::exception& e)
  {
    // A subscriber callback must not throw into the spinner.
    ROS_ERROR_STREAM("[UrProgramLoader] Autostart failed: " << e.what());
  }
}

bool UrProgramLoader::resetAutostartProgram()
{
  ROS_INFO_STREAM("[UrProgramLoader] Autostart UR program: " << autostartUrProgramName);
  try
  {
    const std::string current = getLoadedProgram();
    // Checked before anything is stopped: a program other than the configured one is left running
    // as it is. The attempt then counts as failed and the caller may try again.
    if (!programMatches(current, autostartUrProgramName))
    {
      ROS_WARN_STREAM("[UrProgramLoader] Current program on UR controller: "
                      << current << ", configured autostart program: " << autostartUrProgramName);
      throw std::runtime_error("Current program does not match autostart program.");
    }
    stopProgram();
    // Starts the path the dashboard reported, not the configured name, which may lack the
    // directory.
    startProgram(current);
    ROS_INFO("[UrProgramLoader] Autostart UR program triggered.");
    return true;
  }
  catch (const std::exception& e)
  {
    ROS_WARN_STREAM("[UrProgramLoader] Could not reset autostart UR program: " << e.what());
    return false;
  }
}

// --- Script channel -------------------------------------------------------------------------------------

void UrProgramLoader::openScriptChannel(boost::asio::io_context& io, tcp::socket& socket, const std::string& host,
                                        int port)
{
  tcp::resolver::results_type endpoints;
  boost::system::error_code not_numeric;
  const auto address = boost::asio::ip::make_address(host, not_numeric);
  if (!not_numeric)
  {
    // A numeric address needs no lookup.
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, static_cast<unsigned short>(port)), host,
                                                    std::to_string(port));
  }
  else
  {
    tcp::resolver resolver(io);
    // Adds the endpoints to the completion state, so runUntil can wait for the lookup through the
    // base type while the handler keeps the results alive.
    struct Resolution : Completion
    {
      tcp::resolver::results_type results;
    };
    auto state = std::make_shared<Resolution>();
    resolver.async_resolve(host, std::to_string(port),
                           [state](const boost::system::error_code& error, tcp::resolver::results_type results) {
                             state->done = true;
                             state->error = error;
                             state->results = std::move(results);
                           });
    if (!runUntil(io, state, Clock::now() + resolveTimeout))
    {
      // No drain is needed here: the handler refers to nothing but the shared state, so it does no
      // harm if it runs later or is destroyed with the context.
      resolver.cancel();
      throwTimeout("resolving " + host);
    }
    if (state->error)
    {
      throw boost::system::system_error(state->error, "resolving " + host);
    }
    endpoints = state->results;
  }

  auto state = std::make_shared<Completion>();
  // The endpoints are tried in turn until one connects. The single connectTimeout covers all of
  // them together, not each one.
  boost::asio::async_connect(socket, endpoints,
                             [state](const boost::system::error_code& error, const tcp::endpoint& /*endpoint*/) {
                               state->done = true;
                               state->error = error;
                             });
  awaitSocketOperation(io, socket, state, connectTimeout, "connect");
  // A connection alone does not show that a controller answers, so the banner has to arrive as
  // well. With a host name the three steps take at most 5 + 5 + 5 s, with a numeric address 10 s.
  verifyRobotResponse(socket, EXPECTED_BANNER);
}

std::string UrProgramLoader::readNextLine(tcp::socket& socket, const std::string& expected)
{
  // The context is taken from the socket, so the socket must have been made on a plain io_context;
  // with another kind of context this cast would be wrong.
  auto& io = static_cast<boost::asio::io_context&>(socket.get_executor().context());
  // One deadline for the whole reply: a peer that sends a byte now and then cannot stretch the
  // wait beyond replyTimeout.
  const auto deadline = Clock::now() + replyTimeout;
  // The version message is binary: its header may hold line feeds before the text, so every byte
  // received counts until the text shows up.
  std::string reply;
  std::size_t received = 0;
  char chunk[4096];
  bool complete = false;
  while (!complete && received < maxReplyBytes)
  {
    auto state = std::make_shared<Completion>();
    // Keeps the total within maxReplyBytes. With 65000 bytes received, the next read asks for 536
    // bytes instead of 4096.
    const std::size_t wanted = std::min(sizeof(chunk), maxReplyBytes - received);
    socket.async_read_some(boost::asio::buffer(chunk, wanted),
                           [state](const boost::system::error_code& error, std::size_t bytes) {
                             state->done = true;
                             state->error = error;
                             state->bytes = bytes;
                           });
    boost::system::error_code error;
    if (!runUntil(io, state, deadline))
    {
      boost::system::error_code ignored;
      socket.cancel(ignored);
      // The cancelled read still refers to the local chunk buffer, so its handler is run before
      // this function can return and the buffer goes away.
      drain(io);
      if (received > 0)
      {
        break;  // the bytes that came are the reply
      }
      error = boost::asio::error::timed_out;
    }
    else if (state->error)
    {
      error = state->error;
    }
    if (error)
    {
      ROS_ERROR("[UrProgramLoader] Error occurred reading from robot.");
      throw boost::system::system_error(error);
    }
    received += state->bytes;
    complete = addReplyBytes(reply, chunk, state->bytes, expected);
  }
  return reply;
}

bool UrProgramLoader::addReplyBytes(std::string& reply, const char* data, std::size_t size, const std::string& expected)
{
  for (std::size_t i = 0; i < size; ++i)
  {
    if (data[i] != '\n')
    {
      reply += data[i];
    }
  }
  // The search covers the whole reply and not just the new bytes, so text split over two reads is
  // found: "URCon" followed by "trol" matches on the second call.
  return reply.find(expected) != std::string::npos;
}

void UrProgramLoader::verifyRobotResponse(tcp::socket& socket, std::string expected)
{
  const std::string reply = readNextLine(socket, expected);
  ROS_DEBUG("[UrPorgramLoader] VerifyRobotResponse: received %s", printable(reply, MAX_LOGGED_REPLY).c_str());
  // Tested again because readNextLine also returns normally without the text, when the byte limit
  // is reached or the time runs out after some bytes have come.
  if (reply.find(expected) == std::string::npos)
  {
    ROS_ERROR("[UrProgramLoader] Response from UR controller not as expected. Received: '%s', Expected Content: '%s'",
              printable(reply, MAX_LOGGED_REPLY).c_str(), expected.c_str());
    throw std::runtime_error("Response from UR controller not as expected.");
  }
}

// --- Variable script --------------------------------------------------------------------------------------

std::string UrProgramLoader::formatNumber(double value)
{
  // std::to_chars writes as printf does in the C locale; a double has at most 309 integer digits.
  char text[400];
  // Always six decimals and no exponent: 0.5 gives 0.500000 and 1e-7 gives 0.000000. The longest
  // double needs a sign, 309 digits, a point and 6 decimals, 317 characters, which fit the buffer.
  const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 6);
  if (result.ec != std::errc())
  {
    throw std::runtime_error("Number " + std::to_string(value) + " cannot be written");
  }
  return std::string(text, result.ptr);
}

std::array<double, 3> UrProgramLoader::rotationVector(const geometry_msgs::Quaternion& q, const std::string& name)
{
  double x = q.x, y = q.y, z = q.z, w = q.w;
  const double n = x * x + y * y + z * z + w * w;
  // 0.1 as a float, the tolerance of tf::quaternionMsgToTF.
  if (std::fabs(n - 1.0) > static_cast<double>(0.1f))
    ROS_WARN("MSG to TF: Quaternion Not Properly Normalized");
  // Normalised within the tolerance too: the angle of a quaternion off unit length is not its
  // rotation's (with w above 1 the rotation would be lost).
  if (n != 1.0)
  {
    // A length whose square overflows or underflows comes from the components scaled by the largest
    // one: 1/sqrt(n) would be 0 or infinite and the orientation lost.
    const double largest = std::max({ std::fabs(x), std::fabs(y), std::fabs(z), std::fabs(w) });
    if (!std::isnormal(n) && largest > 0.0)
    {
      x /= largest;
      y /= largest;
      z /= largest;
      w /= largest;
    }
    // For (0, 0, 1, 1) the squares add up to 2 and the scale is 0.7071, so z and w become 0.7071
    // and the result is a quarter turn about z: (0, 0, 1.5708). An all-zero quaternion gives an
    // infinite scale and NaN components, which the check at the end refuses.
    const double scale = 1.0 / std::sqrt(x * x + y * y + z * z + w * w);
    x *= scale;
    y *= scale;
    z *= scale;
    w *= scale;
  }
  std::array<double, 3> rv;
  // Rounding can leave w just below -1, where acos gives NaN. The angle is 2π there, and the axis,
  // which no longer matters, is taken as x. The min() below guards the other end in the same way.
  if (w < -1.0)
  {
    rv = { 2.0 * M_PI, 0.0, 0.0 };
  }
  else
  {
    const double angle = 2.0 * std::acos(std::min(w, 1.0));
    // 1 - w² for the unit quaternion, without the cancellation of that form near w = ±1 (an axis
    // a per cent long, a rotation near 2π off by degrees).
    const double s_squared = x * x + y * y + z * z;
    // The vector part is too short to give a usable direction, and dividing by its length could be
    // a division by zero. The angle is then close to 0 or 2π, so x serves as the axis.
    if (s_squared < 10.0 * std::numeric_limits<double>::epsilon())
    {
      rv = { angle, 0.0, 0.0 };
    }
    else
    {
      const double s = std::sqrt(s_squared);
      rv = { x / s * angle, y / s * angle, z / s * angle };
    }
  }
  if (std::isnan(rv[0]) || std::isnan(rv[1]) || std::isnan(rv[2]))
  {
    ROS_ERROR("Error while processing pose argument %s. Quaternion is x: %f, y: %f, z: %f, w: %f", name.c_str(), q.x,
              q.y, q.z, q.w);
    throw std::runtime_error("Error while processing pose argument " + name + " (see log)");
  }
  return rv;
}

std::string UrProgramLoader::variableScript(const pelvadra_msgs::RunProgram::Request& req,
                                            const std::string& local_address)
{
  // The lists are written in a fixed order, uint8, uint32, float32, string, pose, and entries with
  // an empty name are skipped. A uint8 variable n with value 3 becomes "global n = 3". A name
  // given twice yields two assignments, the later one last.
  std::string script = "def setVariableProg():\n";
  const auto line = [&script](const std::string& name, const std::string& value) {
    script += "global " + name + " = " + value + "\n";
  };
  for (const auto& v : req.uint8_variables)
  {
    if (!v.name.empty())
    {
      checkName(v.name);
      line(v.name, std::to_string(static_cast<unsigned>(v.value)));
    }
  }
  for (const auto& v : req.uint32_variables)
  {
    if (!v.name.empty())
    {
      checkName(v.name);
      line(v.name, std::to_string(v.value));
    }
  }
  for (const auto& v : req.float32_variables)
  {
    if (!v.name.empty())
    {
      checkName(v.name);
      checkFinite(v.value, "Float32", v.name);
      line(v.name, formatNumber(v.value));
    }
  }
  for (const auto& v : req.string_variables)
  {
    if (!v.name.empty())
    {
      checkName(v.name);
      line(v.name, stringLiteral(v.value, v.name));
    }
  }
  for (const auto& v : req.pose_variables)
  {
    if (!v.name.empty())
    {
      checkName(v.name);
      const auto& p = v.value.position;
      const auto& q = v.value.orientation;
      // Checked on the request's own numbers, before the conversion, so that the message names the
      // variable and no "inf" or "nan" reaches the script.
      for (const double value : { p.x, p.y, p.z, q.x, q.y, q.z, q.w })
      {
        checkFinite(value, "Pose", v.name);
      }
      const auto rv = rotationVector(v.value.orientation, v.name);
      // Position (0.1, 0, 0.5) with orientation (0, 0, 0, 1) becomes p[0.100000, 0.000000,
      // 0.500000, 0.000000, 0.000000, 0.000000].
      line(v.name, "p[" + formatNumber(p.x) + ", " + formatNumber(p.y) + ", " + formatNumber(p.z) + ", " +
                       formatNumber(rv[0]) + ", " + formatNumber(rv[1]) + ", " + formatNumber(rv[2]) + "]");
    }
  }
  // Placed after the assignments, so the connection back shows that the controller has carried
  // them out.
  script += "socket_open(\"" + local_address + "\", " + std::to_string(reverseServerPort) + ")\n";
  script += "end\n";
  return script;
}

// --- run_program -------------------------------------------------------------------------------------------

void UrProgramLoader::writeVariables(const pelvadra_msgs::RunProgram::Request& req, tcp::socket& socket)
{
  // This end of the script connection is an address the controller can reach, also on a host with
  // several interfaces. It has to be read before the socket is closed, as does the remote address
  // for the listener.
  const std::string script = variableScript(req, socket.local_endpoint().address().to_string());
  ROS_INFO("[UrProgramLoader] URScript: %s", script.c_str());

  // The confirmation must come from the controller the script went to.
  ReverseServer server(socket.remote_endpoint().address());

  auto& io = static_cast<boost::asio::io_context&>(socket.get_executor().context());
  auto state = std::make_shared<Completion>();
  // The buffer does not copy the script; the string has to live until the write ends. The listener
  // above was opened first, so a confirmation that arrives before the accept starts waits in its
  // queue.
  boost::asio::async_write(socket, boost::asio::buffer(script),
                           [state](const boost::system::error_code& error, std::size_t /*bytes*/) {
                             state->done = true;
                             state->error = error;
                           });
  awaitSocketOperation(io, socket, state, writeTimeout, "write");
  socket.close();

  // Declared after the server, and so destroyed before it: the socket belongs to the io_context
  // that the server owns.
  tcp::socket confirmation(server.getIoContext());
  if (!server.acceptWithTimeout(confirmation))
  {
    throw std::runtime_error("Timeout expired while waiting for confirm message from robot controller");
  }
  confirmation.close();

  ROS_DEBUG("[UrProgramLoader] Waiting for setVariableProg() to finish");
  // The confirmation comes from within the script, which may still be running its last lines. The
  // wait keeps the next program from being loaded over it.
  while (isProgramRunning())
  {
    ros::Duration(RUNNING_POLL).sleep();
  }
}

void UrProgramLoader::runRobotProgram(const std::string& program)
{
  startProgram(program);
  ROS_DEBUG("[UrProgramLoader] Waiting for native UR program to finish");
  const ros::Time start = ros::Time::now();
  // Right after play the controller may still report no program, which must not be taken for the
  // end. The loop ends when a program was seen running and then not. Polls of false, true, true,
  // false end it at the fourth.
  bool started = false;
  bool running = false;
  do
  {
    running = isProgramRunning();
    if (running)
    {
      started = true;
    }
    if (!started && (ros::Time::now() - start).toSec() > START_WATCHDOG)
    {
      ROS_WARN(
          "[UrProgramLoader] Timeout waiting for UR Program start.\n  Either it never started or program "
          "execution was too fast for our watchdog.\n  Assuming program has finished already.");
      // Also ends the loop: running is false in this pass, so the condition below fails. A program
      // once seen running never gets here, however long it takes.
      started = true;
    }
    ros::Duration(RUNNING_POLL).sleep();
  } while (!started || running);
}

bool UrProgramLoader::runProgram(pelvadra_msgs::RunProgram::Request& req, pelvadra_msgs::RunProgram::Response& res)
{
  ROS_INFO("[UrProgramLoader] Service call: Run Program %s", req.program_name.c_str());
  res.result_code = 0;
  res.success = false;

  boost::asio::io_context io;
  tcp::socket socket(io);

  std::string previous;
  try
  {
    previous = getLoadedProgram();
    // A failure up to here throws and fails the service call itself. From the next block on the
    // old program is stopped, so errors are caught and reported in the response, and the restart
    // at the end runs either way.
    stopProgram();
  }
  catch (const std::exception& e)
  {
    std::stringstream ss;
    ss << "[UrProgramLoader] Could not prepare robot controller: " << e.what() << std::endl;
    throw std::runtime_error(ss.str());
  }

  try
  {
    // Without variables the script channel is not opened at all. A list whose entries all lack a
    // name still counts as given: the script then has no assignments but is sent and confirmed as
    // usual.
    if (!req.uint8_variables.empty() || !req.uint32_variables.empty() || !req.float32_variables.empty() ||
        !req.string_variables.empty() || !req.pose_variables.empty())
    {
      try
      {
        openScriptChannel(io, socket, urIp, urScriptPort);
      }
      catch (const std::exception& e)
      {
        std::stringstream ss;
        ss << "Could not connect to robot controller: " << e.what() << std::endl
           << "IP: " << urIp << ", Port: " << urScriptPort << std::endl;
        throw std::runtime_error(ss.str());
      }
      try
      {
        writeVariables(req, socket);
      }
      catch (const std::exception& e)
      {
        std::stringstream ss;
        ss << "Could not write variable(s) to robot controller: " << e.what() << std::endl;
        throw std::runtime_error(ss.str());
      }
      double write_variable_sleep = 0.0;
      if (ros::param::has(WRITE_VARIABLE_SLEEP_KEY))
      {
        // Read on each call, so a changed parameter takes effect without a restart of the node.
        // Zero, negative and NaN values give no pause.
        ros::param::get(WRITE_VARIABLE_SLEEP_KEY, write_variable_sleep);
      }
      pause(write_variable_sleep);
    }
    else
    {
      ROS_INFO("[UrProgramLoader] No variables given");
    }

    try
    {
      runRobotProgram(req.program_name + ".urp");
    }
    catch (const std::exception& e)
    {
      std::stringstream ss;
      ss << "Could not start program on robot: " << e.what() << std::endl;
      throw std::runtime_error(ss.str());
    }
    res.success = true;
  }
  catch (const std::exception& e)
  {
    ROS_ERROR_STREAM("[UrProgramLoader] Run program failed, just restarting previous program: " << std::endl
                                                                                                << e.what());
    res.success = false;
  }

  try
  {
    startProgram(previous);
    const std::string loaded = getLoadedProgram();
    // An exact comparison suffices, since both texts come from getLoadedProgram. A mismatch
    // throws, so the caller gets a failed call even when the requested program itself ran well.
    if (loaded != previous)
    {
      std::stringstream ss;
      ss << "[UrProgramLoader] Restarting previously loaded program failed ('" << loaded << "' != '" << previous << "'"
         << std::endl;
      throw std::runtime_error(ss.str());
    }
  }
  catch (const std::exception& e)
  {
    std::stringstream ss;
    ss << "[UrProgramLoader] Could not start program on robot: " << e.what() << std::endl;
    throw std::runtime_error(ss.str());
  }
  return true;
}
