// Writes the seed corpus: real packages, messages, answers and requests, made with the simulated
// controller's encoders (the controller's side of each protocol) and laid out as each target reads
// its input.
//   make_seeds <corpus folder>   writes <corpus folder>/<target>/seed_<name>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <robot_sim/kinematics.h>
#include <robot_sim/primary_codec.h>
#include <robot_sim/rtde_codec.h>
#include <robot_sim/types.h>
#include <ur_client_library/rtde/rtde_client.h>

namespace
{
using namespace robot_sim;

// Set once in main before any seed function runs, because write() builds every path from it.
std::string corpus;

// Stores one seed, replacing an earlier file of the same target and name, so names must be unique
// within a target.
void write(const std::string& target, const std::string& name, const std::string& bytes)
{
  const std::string folder = corpus + "/" + target;
  // The result is not checked, since the folder already exists from the second seed of a target
  // on. mkdir makes one level only: the corpus folder itself must exist, or the file fails to open
  // and the check below throws.
  mkdir(folder.c_str(), 0755);
  std::ofstream file(folder + "/seed_" + name, std::ios::binary);
  file << bytes;
  if (!file)
    throw std::runtime_error("cannot write " + folder + "/seed_" + name);
}

// Copies the value in host byte order, which is how fuzz::Reader::value() copies it back; T must
// be trivially copyable.
template <typename T>
std::string raw(T value)
{
  std::string bytes(sizeof(T), '\0');
  std::memcpy(&bytes[0], &value, sizeof(T));
  return bytes;
}

// Gives each field a value that depends on its position in the recipe, so that neighbours of the
// same type differ. Seed 0 gives -1.0 as a double and -3 as an int32; seed 4 gives 0.0 and 1.
Value sampleValue(FieldType type, int seed)
{
  const double x = 0.25 * seed - 1.0;
  switch (type)
  {
    case FieldType::Bool:
      return seed % 2 == 1;
    case FieldType::Uint8:
      return static_cast<uint8_t>(seed);
    case FieldType::Uint32:
      return static_cast<uint32_t>(seed * 1000);
    case FieldType::Uint64:
      // The shift puts the value above the low 32 bits: seed 1 becomes 8589934592.
      return static_cast<uint64_t>(seed) << 33;
    case FieldType::Int32:
      return static_cast<int32_t>(seed - 3);
    case FieldType::Double:
      return x;
    case FieldType::Vector3d:
      return Vec3{ x, -x, 0.5 };
    case FieldType::Vector6d:
      return Vec6{ x, -1.5708, 1.5708, -1.5708, -1.5708, 0.0 };
    case FieldType::Vector6Int32:
      return Vec6Int32{ 253, 253, 253, 253, 253, seed };
    case FieldType::Vector6Uint32:
      return Vec6Uint32{ 1, 2, 3, 4, 5, static_cast<uint32_t>(seed) };
  }
  // Reached only by a type that has no case above.
  return false;
}

// Setup reply and one data package for the given names and types.
std::string setupAndData(uint8_t recipe_id, const std::vector<FieldType>& types)
{
  std::vector<std::string> type_names;
  // The data starts with the same recipe id as the setup reply, and the loop appends the values in
  // the order of the type names, so that the reply describes the data's layout.
  std::string data(1, static_cast<char>(recipe_id));
  for (size_t i = 0; i < types.size(); ++i)
  {
    type_names.push_back(rtde::typeName(types[i]));
    rtde::appendValue(data, sampleValue(types[i], static_cast<int>(i)));
  }
  // The same data package goes in twice, so a second one follows while the recipe is already set
  // up.
  return rtde::encodePackage(rtde::kSetupOutputs,
                             std::string(1, static_cast<char>(recipe_id)) + rtde::joinNames(type_names)) +
         rtde::encodePackage(rtde::kDataPackage, data) + rtde::encodePackage(rtde::kDataPackage, data);
}

// The payload is the four version parts in the order major, minor, bugfix, build: 5, 11, 1 and
// 108318 for "5.11.1.108318".
std::string versionReply(const SoftwareVersion& version)
{
  std::string payload;
  for (const uint32_t part : { version.major, version.minor, version.bugfix, version.build })
    rtde::appendUint32(payload, part);
  return rtde::encodePackage(rtde::kGetUrcontrolVersion, payload);
}

void rtdeSeeds()
{
  // The driver's recipe (first byte even).
  std::vector<FieldType> types;
  const auto recipe =
      urcl::rtde_interface::RTDEClient::readRecipe(REPO_ROOT "/driver/resources/rtde_output_recipe.txt");
  // The result is dereferenced at once, so each name in the recipe file must be an output the
  // simulator's codec knows for the e-Series.
  for (const auto& name : recipe)
    types.push_back(*rtde::outputFieldType(name, Series::ESeries));
  const std::string accepted = rtde::encodePackage(rtde::kRequestProtocolVersion, std::string(1, '\1'));
  write("rtde_stream", "driver_recipe",
        std::string(1, '\0') + accepted + versionReply(SoftwareVersion::parse("5.11.1.108318")) +
            rtde::encodePackage(rtde::kTextMessage, rtde::textMessageV2("Setup done", "RTDE", rtde::kLevelInfo)) +
            setupAndData(1, types) + rtde::encodePackage(rtde::kStart, std::string(1, '\1')) +
            rtde::encodePackage(rtde::kPause, std::string(1, '\1')));
  // The setup reply starts with a zero byte, so its length is passed explicitly: 1 + 9
  // ("NOT_FOUND") + 1 (comma) + 6 ("IN_USE") = 17. Without it the string would end at that zero
  // and be empty.
  write("rtde_stream", "cb3_refused",
        std::string(1, '\2') + versionReply(SoftwareVersion::parse("3.15.7.106")) +
            rtde::encodePackage(rtde::kSetupOutputs, std::string("\0NOT_FOUND,IN_USE", 17)) +
            rtde::encodePackage(rtde::kTextMessage,
                                rtde::textMessageV2("Unknown recipe", "RtdeServer", rtde::kLevelWarning)) +
            rtde::encodePackage(0x42, "unknown"));
  // Ten fields of unknown names (first byte 2 * 9 + 1), one of every type.
  std::vector<FieldType> every_type;
  // Relies on the ten field types being numbered 0 to 9 without gaps. Another type needs a higher
  // bound here, a case in sampleValue() and a new first byte below.
  for (int type = 0; type < 10; ++type)
    every_type.push_back(static_cast<FieldType>(type));
  write("rtde_stream", "every_type", std::string(1, '\x13') + setupAndData(7, every_type));
}

// Both seeds encode the same robot state; only the software version and the series differ, so they
// show the two layouts of one content.
void primarySeeds()
{
  primary::RobotStateData state;
  state.kinematics = defaultDhParameters();
  state.power_on = true;
  state.robot_mode = robot_mode::kRunning;
  state.q_actual = { 0, -1.5708, 1.5708, -1.5708, -1.5708, 0 };
  write("primary_stream", "e_series",
        primary::versionMessage(SoftwareVersion::parse("5.11.1.108318"), 1000) +
            primary::robotStateMessage(state, Series::ESeries));
  write("primary_stream", "cb3",
        primary::versionMessage(SoftwareVersion::parse("3.15.7.106"), 1000) +
            primary::robotStateMessage(state, Series::CB3));
}

void dashboardSeeds()
{
  // The first item names the seed file, the second is the answer's text without a line end. The
  // longest answer has 26 characters up to "/programs/", 4066 times 'x' and 4 for ".urp", which
  // makes 4096.
  const std::vector<std::pair<std::string, std::string>> answers = {
    { "running", "Program running: true" },
    { "loaded", "Loaded program: /programs/pick and place.urp" },
    { "saved", "true /programs/pick.urp" },
    { "not_saved", "false pick.urp" },
    { "remote", "false" },
    { "state", "PLAYING /programs/pick.urp" },
    { "robot_mode", "Robotmode: " + robotModeName(robot_mode::kNoController) },
    { "robot_mode_running", "Robotmode: " + robotModeName(robot_mode::kRunning) },
    { "safety_mode", "Safetymode: " + safetyModeName(safety_mode::kProtectiveStop) },
    { "safety_mode_new", "Safetymode: " + safetyModeName(safety_mode::kSystemThreePositionEnablingStop) },
    // As long as an answer that is still checked may be.
    { "longest_name", "Loaded program: /programs/" + std::string(4066, 'x') + ".urp" },
  };
  for (const auto& answer : answers)
    write("dashboard_answers", answer.first, answer.second);
}

void channelSeeds()
{
  // Trajectory results (first byte even): success split over two reads, canceled, an unknown value.
  std::string results(1, '\0');
  // Each chunk is one read, preceded by its length in one byte. The first two hold 8 bytes, the
  // big-endian int32 values 0 and 1, with the cut in the middle of the 0; the last is -1. The
  // lengths are explicit because the chunks contain zero bytes.
  for (const std::string& chunk :
       { std::string("\0\0", 2), std::string("\0\0\0\0\0\1", 6), std::string("\xff\xff\xff\xff", 4) })
    results += std::string(1, static_cast<char>(chunk.size())) + chunk;
  write("trajectory_channel", "results", results);

  // Frames (first byte odd): one round of plausible values.
  std::string frames(1, '\1');
  // A zero selector byte and an int32 in thousandths, the even form of fuzz::Reader::number(). The
  // values rise by 0.25 from -2.0 to 2.25.
  for (int i = 0; i < 18; ++i)
    frames += std::string(1, '\0') + raw<int32_t>(i * 250 - 2000);
  frames += raw<float>(2.5f) + raw<float>(0.05f) + std::string(1, '\2');
  // Widths and order must match what the target reads: the bytes carry no field marks, so one
  // wrong width shifts every value after it.
  frames += std::string(1, '\2') + raw<int32_t>(3) + std::string(1, '\1') + raw<float>(0.2f) + raw<uint32_t>(200);
  write("trajectory_channel", "frames", frames);

  std::string payload;
  // The selector 1 is odd, so the eight bytes after it are taken as a double unchanged, not
  // rounded to thousandths.
  for (const double value : { 1.25, 0.0, -0.01, 0.1 })
    payload += std::string(1, '\1') + raw<double>(value);
  write("script_command_channel", "payload", payload + std::string(1, '\2'));

  // The length has one byte, so a chunk may hold at most 255 bytes.
  const auto chunk = [](const std::string& bytes) { return std::string(1, static_cast<char>(bytes.size())) + bytes; };
  write("script_sender_channel", "request", chunk("request_program\n"));
  // The first read ends inside a request; the second completes it with "\r\n" and brings another
  // whole request that ends in "\n" alone.
  write("script_sender_channel", "split_request", chunk("request_pro") + chunk("gram\r\nrequest_program\n"));
  write("script_sender_channel", "unknown_line", chunk("GET / HTTP/1.0\r\n\r\n") + chunk("\x1b[2J\x01\n"));

  // Requests of the robot-side program: point 12, the end of a trajectory, the ends of the int32 range.
  write("follower_request", "point", "12\n");
  write("follower_request", "done", "-1\n");
  write("follower_request", "largest", "2147483647\n");
  write("follower_request", "smallest", "-2147483648\n");
}

void programLoaderSeeds()
{
  // The secondary interface's first bytes (the version message, then a robot state), in three reads.
  primary::RobotStateData state;
  state.kinematics = defaultDhParameters();
  const std::string stream = primary::versionMessage(SoftwareVersion::parse("5.11.1.108318"), 1000) +
                             primary::robotStateMessage(state, Series::ESeries);
  std::string banner;
  // Steps of 200 keep each chunk's length within its one-byte prefix; substr() shortens the last
  // chunk to what is left.
  for (size_t offset = 0; offset < stream.size(); offset += 200)
  {
    const std::string chunk = stream.substr(offset, 200);
    banner += std::string(1, static_cast<char>(chunk.size())) + chunk;
  }
  write("program_loader_banner", "secondary_interface", banner);

  // A run_program request with one variable of every written kind and one list.
  const auto name = [](const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; };
  // Rounds instead of truncating, since a product such as 0.707 * 1000 may fall just below the
  // whole number. Only three decimals survive.
  const auto number = [](double value) { return std::string(1, '\0') + raw<int32_t>(std::lround(value * 1000)); };
  std::string request;
  // Each variable is a kind byte from 0 to 5, its length-prefixed name and then a value whose form
  // depends on the kind.
  request += std::string(1, '\0') + name("speed") + std::string(1, '\5');
  request += std::string(1, '\1') + name("count") + raw<uint32_t>(70000);
  request += std::string(1, '\2') + name("ratio") + number(0.5);
  request += std::string(1, '\3') + name("label") + name("box \"A\"");
  request += std::string(1, '\4') + name("target");
  // Seven numbers with no count before them, so the reader must know how many this kind takes.
  for (const double value : { 0.1, 0.2, 0.3, 0.0, 0.0, 0.707, 0.707 })
    request += number(value);
  request += std::string(1, '\5') + name("names") + name("a");
  write("program_loader_script", "every_kind", request);
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc != 2)
  {
    std::cerr << "usage: make_seeds <corpus folder>\n";
    return 2;
  }
  corpus = argv[1];
  // The first failure ends the run with status 1; seeds written before it stay on disk.
  try
  {
    rtdeSeeds();
    primarySeeds();
    dashboardSeeds();
    channelSeeds();
    programLoaderSeeds();
  }
  catch (const std::exception& e)
  {
    std::cerr << "make_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
