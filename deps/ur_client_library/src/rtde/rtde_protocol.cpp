/*
 * Builds the byte packages of the RTDE protocol and reads the controller's replies; sending and
 * receiving are left to the caller. The encoders start a package with a provisional size and its
 * type, append their fields, then write the real size over the first two bytes. The decoders
 * expect the payload alone, with the header already taken off. A recipe goes out through
 * encodeSetupOutputs or encodeSetupInputs, and its answer passes through decodeSetupReply to
 * checkSetupReply, which pairs names and types by position, so the names must keep their order.
 */
#include "ur_client_library/rtde/rtde_protocol.h"

#include <unordered_map>

#include "ur_client_library/comm/bin_parser.h"
#include "ur_client_library/comm/package_serializer.h"
#include "ur_client_library/exceptions.h"

namespace urcl
{
namespace rtde_interface
{
namespace
{
using comm::PackageSerializer;

// Built on the first call, which C++ runs once even if several threads arrive together; later
// calls only read it.
const std::unordered_map<std::string, RtdeType>& fixedFields()
{
  using T = RtdeType;
  // Names must match exactly: standard_analog_output0 is a value the controller reports,
  // standard_analog_output_0 one the client sets. checkSetupReply holds the controller's answer
  // against these types, so a wrong entry makes a good recipe fail.
  static const std::unordered_map<std::string, RtdeType> table = {
    // Outputs (controller -> client)
    { "timestamp", T::DOUBLE },
    { "target_q", T::VECTOR6D },
    { "target_qd", T::VECTOR6D },
    { "target_qdd", T::VECTOR6D },
    { "target_current", T::VECTOR6D },
    { "target_moment", T::VECTOR6D },
    { "actual_q", T::VECTOR6D },
    { "actual_qd", T::VECTOR6D },
    { "actual_current", T::VECTOR6D },
    { "joint_control_output", T::VECTOR6D },
    { "actual_TCP_pose", T::VECTOR6D },
    { "actual_TCP_speed", T::VECTOR6D },
    { "actual_TCP_force", T::VECTOR6D },
    { "target_TCP_pose", T::VECTOR6D },
    { "target_TCP_speed", T::VECTOR6D },
    { "actual_digital_input_bits", T::UINT64 },
    { "actual_digital_output_bits", T::UINT64 },
    { "joint_temperatures", T::VECTOR6D },
    { "actual_execution_time", T::DOUBLE },
    { "robot_mode", T::INT32 },
    { "joint_mode", T::VECTOR6INT32 },
    { "safety_mode", T::INT32 },
    { "safety_status", T::INT32 },
    { "actual_tool_accelerometer", T::VECTOR3D },
    { "speed_scaling", T::DOUBLE },
    { "target_speed_fraction", T::DOUBLE },
    { "actual_momentum", T::DOUBLE },
    { "actual_main_voltage", T::DOUBLE },
    { "actual_robot_voltage", T::DOUBLE },
    { "actual_robot_current", T::DOUBLE },
    { "actual_joint_voltage", T::VECTOR6D },
    { "runtime_state", T::UINT32 },
    { "joint_position_deviation_ratio", T::DOUBLE },
    { "payload", T::DOUBLE },
    { "payload_cog", T::VECTOR3D },
    { "payload_inertia", T::VECTOR6D },
    { "ft_raw_wrench", T::VECTOR6D },
    { "script_control_line", T::UINT32 },
    { "actual_current_window", T::VECTOR6D },
    { "elbow_position", T::VECTOR3D },
    { "elbow_velocity", T::VECTOR3D },
    { "robot_status_bits", T::UINT32 },
    { "safety_status_bits", T::UINT32 },
    { "io_current", T::DOUBLE },
    { "tool_mode", T::UINT32 },
    { "tcp_force_scalar", T::DOUBLE },
    { "tcp_offset", T::VECTOR6D },
    { "analog_io_types", T::UINT32 },
    { "standard_analog_input0", T::DOUBLE },
    { "standard_analog_input1", T::DOUBLE },
    { "standard_analog_output0", T::DOUBLE },
    { "standard_analog_output1", T::DOUBLE },
    { "tool_analog_input_types", T::UINT32 },
    { "tool_analog_input0", T::DOUBLE },
    { "tool_analog_input1", T::DOUBLE },
    { "tool_output_voltage", T::INT32 },
    { "tool_output_current", T::DOUBLE },
    { "tool_temperature", T::DOUBLE },
    { "tool_output_mode", T::UINT8 },
    { "tool_digital_output0_mode", T::UINT8 },
    { "tool_digital_output1_mode", T::UINT8 },
    { "euromap67_input_bits", T::UINT32 },
    { "euromap67_output_bits", T::UINT32 },
    { "euromap67_24V_voltage", T::DOUBLE },
    { "euromap67_24V_current", T::DOUBLE },
    { "actual_configurable_digital_input_bits", T::UINT64 },
    { "actual_configurable_digital_output_bits", T::UINT64 },
    { "encoder0_raw", T::INT32 },
    { "encoder1_raw", T::INT32 },
    { "output_bit_registers0_to_31", T::UINT32 },
    { "output_bit_registers32_to_63", T::UINT32 },
    { "input_bit_registers0_to_31", T::UINT32 },
    { "input_bit_registers32_to_63", T::UINT32 },
    // Inputs (client -> controller)
    { "speed_slider_mask", T::UINT32 },
    { "speed_slider_fraction", T::DOUBLE },
    { "standard_digital_output_mask", T::UINT8 },
    { "standard_digital_output", T::UINT8 },
    { "configurable_digital_output_mask", T::UINT8 },
    { "configurable_digital_output", T::UINT8 },
    { "tool_digital_output_mask", T::UINT8 },
    { "tool_digital_output", T::UINT8 },
    { "standard_analog_output_mask", T::UINT8 },
    { "standard_analog_output_type", T::UINT8 },
    { "standard_analog_output_0", T::DOUBLE },
    { "standard_analog_output_1", T::DOUBLE },
    { "external_force_torque", T::VECTOR6D },
  };
  return table;
}

// Numbered register fields: prefix + number within [first, last].
struct RegisterRange
{
  const char* prefix;
  unsigned first;
  unsigned last;
  RtdeType type;
};

// Both ends of a range are included. Bit registers below 64 appear in fixedFields instead, packed
// 32 to a field. No prefix is the start of another, so registerType can stop at the first row that
// matches.
const RegisterRange REGISTER_RANGES[] = {
  { "output_bit_register_", 64, 127, RtdeType::BOOL },   { "output_int_register_", 0, 47, RtdeType::INT32 },
  { "output_double_register_", 0, 47, RtdeType::DOUBLE }, { "input_bit_register_", 64, 127, RtdeType::BOOL },
  { "input_int_register_", 0, 47, RtdeType::INT32 },     { "input_double_register_", 0, 47, RtdeType::DOUBLE },
};

// Splits a name into a known prefix and a number, then checks the range. output_int_register_12
// leaves 12, within 0 to 47, and gives INT32; output_bit_register_63 has a known prefix but lies
// below 64 and gives nothing.
std::optional<RtdeType> registerType(const std::string& name)
{
  for (const auto& range : REGISTER_RANGES)
  {
    const std::string prefix = range.prefix;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
      continue;
    const std::string digits = name.substr(prefix.size());
    // Three digits are enough for 127 and keep std::stoul from overflowing, and the digit test
    // keeps it from throwing on other text. Refusing a leading zero leaves one spelling per
    // register: 7 and 0 pass, 07 does not.
    if (digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0'))
      return std::nullopt;
    const unsigned number = static_cast<unsigned>(std::stoul(digits));
    if (number >= range.first && number <= range.last)
      return range.type;
    return std::nullopt;
  }
  return std::nullopt;
}

// Searched in both directions, by typeName and typeFromName. A new type needs a row here and a
// case in wireSize.
const std::pair<RtdeType, const char*> TYPE_NAMES[] = {
  { RtdeType::BOOL, "BOOL" },         { RtdeType::UINT8, "UINT8" },
  { RtdeType::UINT32, "UINT32" },     { RtdeType::UINT64, "UINT64" },
  { RtdeType::INT32, "INT32" },       { RtdeType::DOUBLE, "DOUBLE" },
  { RtdeType::VECTOR3D, "VECTOR3D" }, { RtdeType::VECTOR6D, "VECTOR6D" },
  { RtdeType::VECTOR6INT32, "VECTOR6INT32" }, { RtdeType::VECTOR6UINT32, "VECTOR6UINT32" },
};

// Lays down a three-byte header: two bytes of size, zero for now, and the type. finishPackage must
// follow once the payload is complete.
std::vector<uint8_t> startPackage(PackageType type)
{
  std::vector<uint8_t> bytes;
  PackageSerializer::serialize(bytes, static_cast<uint16_t>(0));
  PackageSerializer::serialize(bytes, static_cast<uint8_t>(type));
  return bytes;
}

// Writes the total size, header included, over the zero that startPackage left at offset 0. A
// package without payload, as from encodeStart, gets size 3.
std::vector<uint8_t> finishPackage(std::vector<uint8_t> bytes)
{
  // The size field has 16 bits; without this check 65536 bytes would be announced as 0.
  if (bytes.size() > 0xffff)
    throw UrException("RTDE package too large (" + std::to_string(bytes.size()) + " bytes)");
  PackageSerializer::patchUInt16(bytes, 0, static_cast<uint16_t>(bytes.size()));
  return bytes;
}

// Keeps the order of the names, because the types in the reply are matched to them by position. A
// bad name throws instead of being skipped, which would shift the later fields.
std::string joinRecipe(const std::vector<std::string>& names)
{
  if (names.empty())
    throw UrException("RTDE recipe is empty");
  std::string text;
  for (const auto& name : names)
  {
    // A comma inside a name would turn one field into two, and an empty name would leave an empty
    // slot.
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
                            std::string::npos)
      throw UrException("Invalid RTDE field name '" + name + "'");
    if (!text.empty())
      text += ',';
    text += name;
  }
  if (text.size() > MAX_RECIPE_TEXT_LENGTH)
    throw UrException("RTDE recipe too long: " + std::to_string(text.size()) + " characters, at most " +
                      std::to_string(MAX_RECIPE_TEXT_LENGTH));
  return text;
}

// Gives one part more than there are commas and keeps empty ones, so positions hold: DOUBLE,,INT32
// gives three parts, and an empty text gives one empty part.
std::vector<std::string> splitComma(const std::string& text)
{
  std::vector<std::string> parts;
  size_t start = 0;
  while (true)
  {
    const size_t comma = text.find(',', start);
    // Without a further comma the count exceeds the rest of the text, and substr stops at the end.
    // After a trailing comma, start equals the size, which substr accepts and answers with an
    // empty string.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return parts;
}
}  // namespace

bool isKnownPackageType(uint8_t type)
{
  switch (static_cast<PackageType>(type))
  {
    case PackageType::RTDE_REQUEST_PROTOCOL_VERSION:
    case PackageType::RTDE_GET_URCONTROL_VERSION:
    case PackageType::RTDE_TEXT_MESSAGE:
    case PackageType::RTDE_DATA_PACKAGE:
    case PackageType::RTDE_CONTROL_PACKAGE_SETUP_OUTPUTS:
    case PackageType::RTDE_CONTROL_PACKAGE_SETUP_INPUTS:
    case PackageType::RTDE_CONTROL_PACKAGE_START:
    case PackageType::RTDE_CONTROL_PACKAGE_PAUSE:
      return true;
  }
  return false;
}

std::string typeName(RtdeType type)
{
  for (const auto& entry : TYPE_NAMES)
    if (entry.first == type)
      return entry.second;
  return "UNKNOWN";
}

std::optional<RtdeType> typeFromName(const std::string& name)
{
  for (const auto& entry : TYPE_NAMES)
    if (name == entry.second)
      return entry.first;
  return std::nullopt;
}

// Bytes one value takes in a package, element count times element size: VECTOR6D is 6 * 8 = 48,
// VECTOR6INT32 is 6 * 4 = 24. A value without a case gives 0.
size_t wireSize(RtdeType type)
{
  switch (type)
  {
    case RtdeType::BOOL:
    case RtdeType::UINT8:
      return 1;
    case RtdeType::UINT32:
    case RtdeType::INT32:
      return 4;
    case RtdeType::UINT64:
    case RtdeType::DOUBLE:
      return 8;
    case RtdeType::VECTOR3D:
      return 24;
    case RtdeType::VECTOR6D:
      return 48;
    case RtdeType::VECTOR6INT32:
    case RtdeType::VECTOR6UINT32:
      return 24;
  }
  return 0;
}

// An empty result means only that neither the table nor the register ranges know the name;
// checkSetupReply then takes the controller's type as it is.
std::optional<RtdeType> fieldType(const std::string& name)
{
  const auto& table = fixedFields();
  const auto it = table.find(name);
  if (it != table.end())
    return it->second;
  return registerType(name);
}

// Reads the size high byte first: 0x01 0x2C gives 1 * 256 + 44 = 300. The caller must supply at
// least two readable bytes.
size_t packageSize(const uint8_t* header)
{
  const size_t size = (static_cast<size_t>(header[0]) << 8) | header[1];
  // The size counts the header too, so subtracting the header from a smaller value would wrap
  // around to a huge payload length.
  if (size < HEADER_SIZE)
    throw UrException("Malformed RTDE package: announced size " + std::to_string(size) + " is below the header size");
  return size;
}

std::vector<uint8_t> encodeRequestProtocolVersion(uint16_t version)
{
  auto bytes = startPackage(PackageType::RTDE_REQUEST_PROTOCOL_VERSION);
  PackageSerializer::serialize(bytes, version);
  return finishPackage(std::move(bytes));
}

std::vector<uint8_t> encodeGetUrcontrolVersion()
{
  return finishPackage(startPackage(PackageType::RTDE_GET_URCONTROL_VERSION));
}

// The frequency precedes the names in the payload. joinRecipe throws on an unusable recipe, so no
// partly filled package is returned.
std::vector<uint8_t> encodeSetupOutputs(double frequency, const std::vector<std::string>& names)
{
  auto bytes = startPackage(PackageType::RTDE_CONTROL_PACKAGE_SETUP_OUTPUTS);
  PackageSerializer::serialize(bytes, frequency);
  PackageSerializer::serialize(bytes, joinRecipe(names));
  return finishPackage(std::move(bytes));
}

std::vector<uint8_t> encodeSetupInputs(const std::vector<std::string>& names)
{
  auto bytes = startPackage(PackageType::RTDE_CONTROL_PACKAGE_SETUP_INPUTS);
  PackageSerializer::serialize(bytes, joinRecipe(names));
  return finishPackage(std::move(bytes));
}

std::vector<uint8_t> encodeStart()
{
  return finishPackage(startPackage(PackageType::RTDE_CONTROL_PACKAGE_START));
}

std::vector<uint8_t> encodePause()
{
  return finishPackage(startPackage(PackageType::RTDE_CONTROL_PACKAGE_PAUSE));
}

std::vector<uint8_t> encodeTextMessage(const TextMessage& message)
{
  // Each text is preceded by a one-byte length, so 256 bytes would be announced as 0 and the rest
  // misread.
  if (message.message.size() > 255 || message.source.size() > 255)
    throw UrException("RTDE text message or source longer than 255 bytes");
  auto bytes = startPackage(PackageType::RTDE_TEXT_MESSAGE);
  PackageSerializer::serialize(bytes, static_cast<uint8_t>(message.message.size()));
  PackageSerializer::serialize(bytes, message.message);
  PackageSerializer::serialize(bytes, static_cast<uint8_t>(message.source.size()));
  PackageSerializer::serialize(bytes, message.source);
  PackageSerializer::serialize(bytes, message.level);
  return finishPackage(std::move(bytes));
}

bool decodeAccepted(const std::vector<uint8_t>& payload)
{
  if (payload.size() != 1)
    throw UrException("Malformed RTDE reply: expected a 1-byte accept flag, got " + std::to_string(payload.size()) +
                      " bytes");
  return payload[0] != 0;
}

VersionInformation decodeUrcontrolVersion(const std::vector<uint8_t>& payload)
{
  if (payload.size() != 16)
    throw UrException("Malformed RTDE controller version reply: expected 16 bytes, got " +
                      std::to_string(payload.size()));
  comm::BinParser parser(payload.data(), payload.size(), "RTDE controller version");
  VersionInformation version;
  version.major = parser.parseUInt32();
  version.minor = parser.parseUInt32();
  version.bugfix = parser.parseUInt32();
  version.build = parser.parseUInt32();
  return version;
}

TextMessage decodeTextMessage(const std::vector<uint8_t>& payload)
{
  comm::BinParser parser(payload.data(), payload.size(), "RTDE text message");
  TextMessage message;
  // The argument is evaluated before the outer call, so the length byte is read first and the text
  // after it.
  message.message = parser.parseString(parser.parseUInt8());
  message.source = parser.parseString(parser.parseUInt8());
  message.level = parser.parseUInt8();
  return message;
}

// Separates the recipe id from the type list without judging the types. A payload with only the id
// gives one empty type, which checkSetupReply rejects as an unknown type for one name and as a
// wrong count for several.
SetupReply decodeSetupReply(const std::vector<uint8_t>& payload)
{
  if (payload.empty())
    throw UrException("Malformed RTDE setup reply: no recipe id");
  SetupReply reply;
  reply.recipe_id = payload[0];
  reply.types = splitComma(std::string(payload.begin() + 1, payload.end()));
  return reply;
}

// Returns one type per name, in the same order, or throws at the first field that does not fit.
std::vector<RtdeType> checkSetupReply(const SetupReply& reply, const std::vector<std::string>& names,
                                      const std::string& direction)
{
  if (reply.types.size() != names.size())
    throw UrException("RTDE " + direction + " recipe: the controller answered " + std::to_string(reply.types.size()) +
                      " types for " + std::to_string(names.size()) + " fields");
  std::vector<RtdeType> types;
  for (size_t i = 0; i < names.size(); ++i)
  {
    const std::string& slot = reply.types[i];
    // NOT_FOUND and IN_USE stand where a type would be. Testing them before the type lookup lets
    // the message give the real cause.
    if (slot == NOT_FOUND)
      throw UrException("RTDE " + direction + " recipe refused: the controller does not know the field '" + names[i] +
                        "' (NOT_FOUND)");
    if (slot == IN_USE)
      throw UrException("RTDE " + direction + " recipe refused: the field '" + names[i] +
                        "' is used by another RTDE client (IN_USE)");
    const auto type = typeFromName(slot);
    if (!type)
      throw UrException("RTDE " + direction + " recipe: unknown type '" + slot + "' for field '" + names[i] + "'");
    // A value read as another type would have the wrong width or meaning, so actual_q answered as
    // VECTOR3D is refused. A name unknown here passes with any type listed in TYPE_NAMES.
    const auto expected = fieldType(names[i]);
    if (expected && *expected != *type)
      throw UrException("RTDE " + direction + " recipe: the controller gives field '" + names[i] + "' the type " +
                        slot + ", expected " + typeName(*expected));
    types.push_back(*type);
  }
  return types;
}
}  // namespace rtde_interface
}  // namespace urcl
