// The variable-writing program that run_program sends to the controller, built from any request:
// every written line is "global <name> = <value>" with a name that is a URScript identifier and a
// value free of control characters, a pose keeps its orientation's angle, and a request that cannot
// be written safely is refused.
//
// Input: per variable a kind byte (uint8, uint32, float32, string, pose, or one of the lists that
// are not written), a name (length byte and bytes), then its value.
// fuzz-sources: io_adapter/src/ur_program_loader.cpp
// fuzz-libraries: roscpp rosconsole roscpp_serialization rostime
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <ros/console.h>
#include <zantor_ur_io_adapter/ur_program_loader.h>

#include "fuzz_util.h"

namespace
{
enum Kind
{
  UINT8,
  UINT32,
  FLOAT32,
  STRING,
  POSE,
  WRITTEN_KINDS
};

// What the script must hold for a request.
struct Expected
{
  std::vector<std::string> names[WRITTEN_KINDS];  // non-empty names per kind, in request order
  std::vector<double> angles;                     // rotation angle of each written pose
  bool refused = false;                           // a written variable cannot be written safely

  void add(Kind kind, const std::string& name, bool unsafe_value)
  {
    if (name.empty())
      return;
    names[kind].push_back(name);
    refused = refused || unsafe_value || !isIdentifier(name);
  }

  static bool isIdentifier(const std::string& name)
  {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
      return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  }
};

std::string text(fuzz::Reader& input)
{
  const auto raw = input.bytes(input.value<uint8_t>() % 24);
  return std::string(raw.begin(), raw.end());
}

bool hasControlCharacter(const std::string& value)
{
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The rotation angle of an orientation, normalised without overflow or underflow; -1 when it has none.
double angleOf(const geometry_msgs::Quaternion& q)
{
  const double largest = std::max({ std::fabs(q.x), std::fabs(q.y), std::fabs(q.z), std::fabs(q.w) });
  if (!(largest > 0.0))
    return -1.0;
  const double x = q.x / largest, y = q.y / largest, z = q.z / largest, w = q.w / largest;
  return 2.0 * std::acos(std::min(1.0, std::max(-1.0, w / std::sqrt(x * x + y * y + z * z + w * w))));
}

// Fills one variable from the input into the request.
void addVariable(fuzz::Reader& input, pelvadra_msgs::RunProgram::Request& req, Expected& expected)
{
  const uint8_t kind = input.value<uint8_t>() % 8;
  const std::string name = text(input);
  switch (kind)
  {
    case UINT8:
      req.uint8_variables.emplace_back();
      req.uint8_variables.back().name = name;
      req.uint8_variables.back().value = input.value<uint8_t>();
      expected.add(UINT8, name, false);
      break;
    case UINT32:
      req.uint32_variables.emplace_back();
      req.uint32_variables.back().name = name;
      req.uint32_variables.back().value = input.value<uint32_t>();
      expected.add(UINT32, name, false);
      break;
    case FLOAT32:
      req.float32_variables.emplace_back();
      req.float32_variables.back().name = name;
      req.float32_variables.back().value = static_cast<float>(input.number());
      expected.add(FLOAT32, name, !std::isfinite(req.float32_variables.back().value));
      break;
    case STRING:
      req.string_variables.emplace_back();
      req.string_variables.back().name = name;
      req.string_variables.back().value = text(input);
      expected.add(STRING, name, hasControlCharacter(req.string_variables.back().value));
      break;
    case POSE:
    {
      req.pose_variables.emplace_back();
      auto& pose = req.pose_variables.back();
      pose.name = name;
      auto& p = pose.value.position;
      auto& q = pose.value.orientation;
      bool finite = true;
      for (double* value : { &p.x, &p.y, &p.z, &q.x, &q.y, &q.z, &q.w })
      {
        *value = input.number();
        finite = finite && std::isfinite(*value);
      }
      const double angle = finite ? angleOf(q) : -1.0;
      expected.add(POSE, name, angle < 0.0);  // no orientation without a finite, non-zero quaternion
      if (!name.empty())
        expected.angles.push_back(angle);
      break;
    }
    case 5:  // the lists are not written
      req.string_list_variables.emplace_back();
      req.string_list_variables.back().name = name;
      req.string_list_variables.back().value.push_back(text(input));
      break;
    case 6:
      req.pose_list_variables.emplace_back();
      req.pose_list_variables.back().name = name;
      break;
    default:
      req.joint_state_variables.emplace_back();
      req.joint_state_variables.back().name = name;
      break;
  }
}

// A number as the script writes it: a sign, digits, a point and digits, nothing else.
bool isNumber(const std::string& value)
{
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  return !value.empty() && end == value.c_str() + value.size() && std::isfinite(number) &&
         value.find_first_not_of("-0123456789.") == std::string::npos;
}

// The six numbers of a pose "p[x, y, z, rx, ry, rz]"; empty when it is none.
std::vector<double> poseNumbers(const std::string& value)
{
  if (value.size() < 3 || value.compare(0, 2, "p[") != 0 || value.back() != ']')
    return {};
  std::istringstream parts(value.substr(2, value.size() - 3));
  std::vector<double> numbers;
  std::string part;
  while (std::getline(parts, part, ','))
  {
    if (!numbers.empty() && (part.empty() || part[0] != ' '))
      return {};
    part = numbers.empty() ? part : part.substr(1);
    if (!isNumber(part))
      return {};
    numbers.push_back(std::strtod(part.c_str(), nullptr));
  }
  return numbers.size() == 6 ? numbers : std::vector<double>{};
}

void checkValue(Kind kind, const std::string& value, double angle)
{
  switch (kind)
  {
    case UINT8:
    case UINT32:
      FUZZ_CHECK(!value.empty() && value.find_first_not_of("0123456789") == std::string::npos);
      break;
    case FLOAT32:
      FUZZ_CHECK(isNumber(value));
      break;
    case STRING:
      FUZZ_CHECK(value.size() >= 2 && value.front() == '"' && value.find('"', 1) == value.size() - 1);
      break;
    default:
    {
      const auto numbers = poseNumbers(value);
      FUZZ_CHECK(numbers.size() == 6);
      // The orientation's angle, within the six decimals.
      const double rotation = std::sqrt(numbers[3] * numbers[3] + numbers[4] * numbers[4] + numbers[5] * numbers[5]);
      FUZZ_CHECK(std::fabs(rotation - angle) <= 1e-5);
      break;
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Fatal);
  ros::console::notifyLoggerLevelsChanged();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz::Reader input(data, size);
  pelvadra_msgs::RunProgram::Request req;
  Expected expected;
  while (!input.empty())
    addVariable(input, req, expected);

  std::string script;
  try
  {
    script = UrProgramLoader::variableScript(req, "127.0.0.1");
  }
  catch (const std::runtime_error&)
  {
    FUZZ_CHECK(expected.refused);
    return 0;
  }
  FUZZ_CHECK(!expected.refused);

  const std::string head = "def setVariableProg():\n";
  const std::string tail = "socket_open(\"127.0.0.1\", 50000)\nend\n";
  FUZZ_CHECK(script.size() >= head.size() + tail.size());
  FUZZ_CHECK(script.compare(0, head.size(), head) == 0);
  FUZZ_CHECK(script.compare(script.size() - tail.size(), tail.size(), tail) == 0);
  // The variables in the order of the lists: uint8, uint32, float32, string, pose.
  std::istringstream lines(script.substr(head.size(), script.size() - head.size() - tail.size()));
  std::string line;
  for (int kind = UINT8; kind < WRITTEN_KINDS; ++kind)
  {
    for (size_t i = 0; i < expected.names[kind].size(); ++i)
    {
      FUZZ_CHECK(std::getline(lines, line));
      FUZZ_CHECK(!hasControlCharacter(line));
      const std::string prefix = "global " + expected.names[kind][i] + " = ";
      FUZZ_CHECK(line.compare(0, prefix.size(), prefix) == 0);
      checkValue(static_cast<Kind>(kind), line.substr(prefix.size()), kind == POSE ? expected.angles[i] : 0.0);
    }
  }
  FUZZ_CHECK(!std::getline(lines, line));
  return 0;
}
