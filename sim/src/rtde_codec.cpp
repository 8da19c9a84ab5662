/*
 * Translates between the simulator's values and the RTDE wire format. Two tables map field names
 * to types, for what a client may subscribe to and what it may write, and a type fixes the name
 * sent in setup replies, the width and the encoding. The append functions write big-endian bytes
 * to the end of a string, and the read functions are their counterparts. PackageReader collects
 * the incoming byte stream and cuts it into packages. Apart from the reader and the two constant
 * tables nothing here keeps state.
 */
#include "robot_sim/rtde_codec.h"

#include <cstring>
#include <map>
#include <stdexcept>

namespace robot_sim
{
namespace rtde
{
namespace
{
// What a client can learn about an output field: its type, and whether it exists on e-Series
// controllers alone.
struct OutputSpec
{
  FieldType type;
  bool eseries_only;
};

std::map<std::string, OutputSpec> makeOutputTable()
{
  std::map<std::string, OutputSpec> t;
  // The third argument marks a field as e-Series only. A second entry with the same name would
  // replace the first.
  auto add = [&t](const std::string& name, FieldType type, bool eseries_only = false) {
    t[name] = OutputSpec{ type, eseries_only };
  };
  add("timestamp", FieldType::Double);
  for (const char* n : { "target_q", "target_qd", "target_qdd", "target_current", "target_moment", "actual_q",
                         "actual_qd", "actual_current", "joint_control_output", "actual_TCP_pose", "actual_TCP_speed",
                         "actual_TCP_force", "target_TCP_pose", "target_TCP_speed", "joint_temperatures",
                         "actual_joint_voltage", "tcp_offset" })
    add(n, FieldType::Vector6d);
  add("actual_digital_input_bits", FieldType::Uint64);
  add("actual_digital_output_bits", FieldType::Uint64);
  add("actual_execution_time", FieldType::Double);
  add("robot_mode", FieldType::Int32);
  add("joint_mode", FieldType::Vector6Int32);
  add("safety_mode", FieldType::Int32);
  add("safety_status", FieldType::Int32);
  add("actual_tool_accelerometer", FieldType::Vector3d);
  for (const char* n : { "speed_scaling", "target_speed_fraction", "actual_momentum", "actual_main_voltage",
                         "actual_robot_voltage", "actual_robot_current", "io_current", "tcp_force_scalar",
                         "standard_analog_input0", "standard_analog_input1", "standard_analog_output0",
                         "standard_analog_output1", "tool_analog_input0", "tool_analog_input1",
                         "tool_output_current", "tool_temperature", "euromap67_24V_voltage", "euromap67_24V_current" })
    add(n, FieldType::Double);
  add("runtime_state", FieldType::Uint32);
  add("joint_position_deviation_ratio", FieldType::Double, true);
  add("payload", FieldType::Double, true);
  add("payload_cog", FieldType::Vector3d, true);
  add("payload_inertia", FieldType::Vector6d, true);
  add("ft_raw_wrench", FieldType::Vector6d, true);
  add("actual_current_window", FieldType::Vector6d, true);
  add("script_control_line", FieldType::Uint32);
  add("elbow_position", FieldType::Vector3d);
  add("elbow_velocity", FieldType::Vector3d);
  for (const char* n : { "robot_status_bits", "safety_status_bits", "tool_mode", "analog_io_types",
                         "tool_analog_input_types", "euromap67_input_bits", "euromap67_output_bits" })
    add(n, FieldType::Uint32);
  add("tool_output_voltage", FieldType::Int32);
  add("tool_output_mode", FieldType::Uint8, true);
  add("tool_digital_output0_mode", FieldType::Uint8, true);
  add("tool_digital_output1_mode", FieldType::Uint8, true);
  add("actual_configurable_digital_input_bits", FieldType::Uint64);
  add("actual_configurable_digital_output_bits", FieldType::Uint64);
  add("encoder0_raw", FieldType::Int32);
  add("encoder1_raw", FieldType::Int32);
  // The input registers are listed here too, so a client can read back what was written to them.
  // One prefix yields 162 names: 2 packed bit fields, 64 single bits, 48 integers and 48 doubles.
  for (const char* prefix : { "output", "input" })
  {
    const std::string p(prefix);
    add(p + "_bit_registers0_to_31", FieldType::Uint32);
    add(p + "_bit_registers32_to_63", FieldType::Uint32);
    for (int i = 64; i <= 127; ++i)
      add(p + "_bit_register_" + std::to_string(i), FieldType::Bool);
    for (int i = 0; i <= 47; ++i)
    {
      add(p + "_int_register_" + std::to_string(i), FieldType::Int32);
      add(p + "_double_register_" + std::to_string(i), FieldType::Double);
    }
  }
  return t;
}

// These names are not a subset of the outputs: the analog outputs are written as
// standard_analog_output_0 but read as standard_analog_output0. There is no series flag, so all
// inputs exist on every series.
std::map<std::string, FieldType> makeInputTable()
{
  std::map<std::string, FieldType> t;
  t["speed_slider_mask"] = FieldType::Uint32;
  t["speed_slider_fraction"] = FieldType::Double;
  for (const char* n : { "standard_digital_output_mask", "standard_digital_output", "configurable_digital_output_mask",
                         "configurable_digital_output", "tool_digital_output_mask", "tool_digital_output",
                         "standard_analog_output_mask", "standard_analog_output_type" })
    t[n] = FieldType::Uint8;
  t["standard_analog_output_0"] = FieldType::Double;
  t["standard_analog_output_1"] = FieldType::Double;
  t["input_bit_registers0_to_31"] = FieldType::Uint32;
  t["input_bit_registers32_to_63"] = FieldType::Uint32;
  for (int i = 64; i <= 127; ++i)
    t["input_bit_register_" + std::to_string(i)] = FieldType::Bool;
  for (int i = 0; i <= 47; ++i)
  {
    t["input_int_register_" + std::to_string(i)] = FieldType::Int32;
    t["input_double_register_" + std::to_string(i)] = FieldType::Double;
  }
  t["external_force_torque"] = FieldType::Vector6d;
  return t;
}

// Built on the first call. The language makes that initialisation thread-safe and the table is
// constant afterwards, so sessions on different threads can share it without a lock.
const std::map<std::string, OutputSpec>& outputTable()
{
  static const std::map<std::string, OutputSpec> table = makeOutputTable();
  return table;
}

const std::map<std::string, FieldType>& inputTable()
{
  static const std::map<std::string, FieldType> table = makeInputTable();
  return table;
}

// The offset is tested first so that the subtraction cannot wrap around, and no sum is formed that
// could overflow. With 10 bytes, offset 8 and count 4, the 2 bytes left are too few and it throws.
void need(const std::string& data, size_t offset, size_t count)
{
  if (offset > data.size() || data.size() - offset < count)
    throw std::out_of_range("package too short");
}

}  // namespace

// These strings go to the client in setup replies, so they are part of the protocol and not just
// for logs.
const char* typeName(FieldType type)
{
  switch (type)
  {
    case FieldType::Bool:
      return "BOOL";
    case FieldType::Uint8:
      return "UINT8";
    case FieldType::Uint32:
      return "UINT32";
    case FieldType::Uint64:
      return "UINT64";
    case FieldType::Int32:
      return "INT32";
    case FieldType::Double:
      return "DOUBLE";
    case FieldType::Vector3d:
      return "VECTOR3D";
    case FieldType::Vector6d:
      return "VECTOR6D";
    case FieldType::Vector6Int32:
      return "VECTOR6INT32";
    case FieldType::Vector6Uint32:
      return "VECTOR6UINT32";
  }
  return "";
}

// Has to agree with what appendValue() writes and readValue() consumes, since the bounds check and
// the step to the next field rest on it. The 24 bytes are three doubles or six 32-bit integers.
size_t wireSize(FieldType type)
{
  switch (type)
  {
    case FieldType::Bool:
    case FieldType::Uint8:
      return 1;
    case FieldType::Uint32:
    case FieldType::Int32:
      return 4;
    case FieldType::Uint64:
    case FieldType::Double:
      return 8;
    case FieldType::Vector3d:
    case FieldType::Vector6Int32:
    case FieldType::Vector6Uint32:
      return 24;
    case FieldType::Vector6d:
      return 48;
  }
  return 0;
}

// An unknown name and an e-Series field asked for on another series give the same empty result:
// "payload" is found with Series::ESeries and with no other.
std::optional<FieldType> outputFieldType(const std::string& name, Series series)
{
  const auto& t = outputTable();
  const auto it = t.find(name);
  if (it == t.end() || (it->second.eseries_only && series != Series::ESeries))
    return std::nullopt;
  return it->second.type;
}

std::optional<FieldType> inputFieldType(const std::string& name)
{
  const auto& t = inputTable();
  const auto it = t.find(name);
  if (it == t.end())
    return std::nullopt;
  return it->second;
}

// The names come in the sorted order of the map, not in the order in which the table was filled.
std::vector<std::string> outputFieldNames(Series series)
{
  std::vector<std::string> names;
  for (const auto& entry : outputTable())
    if (!entry.second.eseries_only || series == Series::ESeries)
      names.push_back(entry.first);
  return names;
}

// The size field counts the header as well as the payload. An oversized package throws before
// anything is written, so the cast to 16 bits comes after the check.
std::string encodePackage(uint8_t type, const std::string& payload)
{
  const size_t size = kHeaderSize + payload.size();
  if (size > kMaxPackageSize)
    throw std::length_error("RTDE package too large: " + std::to_string(size) + " bytes");
  std::string out;
  out.reserve(size);
  appendUint16(out, static_cast<uint16_t>(size));
  appendUint8(out, type);
  out += payload;
  return out;
}

void appendUint8(std::string& out, uint8_t v)
{
  out.push_back(static_cast<char>(v));
}

// High byte first: 0x1234 is written as 12 34.
void appendUint16(std::string& out, uint16_t v)
{
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void appendUint32(std::string& out, uint32_t v)
{
  // The casts keep the low eight bits of the shifted value, so 0x01020304 becomes 01 02 03 04.
  const char bytes[4] = { static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                          static_cast<char>(v) };
  out.append(bytes, sizeof(bytes));
}

void appendUint64(std::string& out, uint64_t v)
{
  char bytes[8];
  // The shift runs from 56 down to 0, which puts the most significant byte first.
  for (size_t i = 0; i < sizeof(bytes); ++i)
    bytes[i] = static_cast<char>(v >> (56 - 8 * i));
  out.append(bytes, sizeof(bytes));
}

// The conversion to unsigned keeps the two's complement pattern: -1 is written as ff ff ff ff.
void appendInt32(std::string& out, int32_t v)
{
  appendUint32(out, static_cast<uint32_t>(v));
}

void appendDouble(std::string& out, double v)
{
  uint64_t bits = 0;
  // Copies the bit pattern instead of converting the number, without breaking the aliasing rules.
  // 1.0 gives 3f f0 followed by six zero bytes.
  std::memcpy(&bits, &v, sizeof(bits));
  appendUint64(out, bits);
}

// The type held by the variant decides the encoding, and nothing on the wire names it. A value of
// another type than the one announced for its field would shift all fields behind it.
void appendValue(std::string& out, const Value& value)
{
  struct Visitor
  {
    std::string& out;
    void operator()(bool v) const { appendUint8(out, v ? 1 : 0); }
    void operator()(uint8_t v) const { appendUint8(out, v); }
    void operator()(uint32_t v) const { appendUint32(out, v); }
    void operator()(uint64_t v) const { appendUint64(out, v); }
    void operator()(int32_t v) const { appendInt32(out, v); }
    void operator()(double v) const { appendDouble(out, v); }
    void operator()(const Vec3& v) const
    {
      for (double x : v)
        appendDouble(out, x);
    }
    void operator()(const Vec6& v) const
    {
      for (double x : v)
        appendDouble(out, x);
    }
    void operator()(const Vec6Int32& v) const
    {
      for (int32_t x : v)
        appendInt32(out, x);
    }
    void operator()(const Vec6Uint32& v) const
    {
      for (uint32_t x : v)
        appendUint32(out, x);
    }
  };
  std::visit(Visitor{ out }, value);
}

// The read functions on raw pointers do no bounds check; the caller must know that enough bytes
// follow.
uint16_t readUint16(const uint8_t* p)
{
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t readUint32(const uint8_t* p)
{
  // Widened before shifting, because a byte of 0x80 or more shifted by 24 would not fit a signed
  // int.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint64_t readUint64(const uint8_t* p)
{
  return (static_cast<uint64_t>(readUint32(p)) << 32) | readUint32(p + 4);
}

double readDouble(const uint8_t* p)
{
  const uint64_t bits = readUint64(p);
  double v = 0.0;
  std::memcpy(&v, &bits, sizeof(v));
  return v;
}

// Decodes one field and moves offset behind it, so repeated calls walk through a payload. If too
// few bytes are left it throws before offset changes.
Value readValue(FieldType type, const std::string& data, size_t& offset)
{
  need(data, offset, wireSize(type));
  const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + offset;
  // The pointer was taken before this step and still marks the start of the field.
  offset += wireSize(type);
  switch (type)
  {
    case FieldType::Bool:
      // Any nonzero byte counts as true, whereas the encoder writes exactly 1.
      return p[0] != 0;
    case FieldType::Uint8:
      return p[0];
    case FieldType::Uint32:
      return readUint32(p);
    case FieldType::Uint64:
      return readUint64(p);
    case FieldType::Int32:
      return static_cast<int32_t>(readUint32(p));
    case FieldType::Double:
      return readDouble(p);
    case FieldType::Vector3d:
    {
      Vec3 v{};
      for (size_t i = 0; i < 3; ++i)
        v[i] = readDouble(p + 8 * i);
      return v;
    }
    case FieldType::Vector6d:
    {
      Vec6 v{};
      for (size_t i = 0; i < 6; ++i)
        v[i] = readDouble(p + 8 * i);
      return v;
    }
    case FieldType::Vector6Int32:
    {
      Vec6Int32 v{};
      for (size_t i = 0; i < 6; ++i)
        v[i] = static_cast<int32_t>(readUint32(p + 4 * i));
      return v;
    }
    case FieldType::Vector6Uint32:
    {
      Vec6Uint32 v{};
      for (size_t i = 0; i < 6; ++i)
        v[i] = readUint32(p + 4 * i);
      return v;
    }
  }
  // Reached for a value outside the enumeration: its wire size of 0 passes the length check and
  // leaves offset where it was.
  throw std::invalid_argument("unknown field type");
}

std::string textMessageV2(const std::string& text, const std::string& source, uint8_t level)
{
  std::string out;
  // Cut to 255 bytes because the length in front is a single byte; a longer text would make the
  // length disagree with what follows. Text "ab", source "c" and level 3 give 02 'a' 'b' 01 'c'
  // 03.
  const std::string t = text.substr(0, 255);
  const std::string s = source.substr(0, 255);
  appendUint8(out, static_cast<uint8_t>(t.size()));
  out += t;
  appendUint8(out, static_cast<uint8_t>(s.size()));
  out += s;
  appendUint8(out, level);
  return out;
}

// The older layout has the level first and no lengths or source: the text runs to the end of the
// package, so it needs no cut.
std::string textMessageV1(const std::string& text, uint8_t level)
{
  std::string out;
  appendUint8(out, level);
  out += text;
  return out;
}

// Empty parts are kept, so that positions match what the client sent: "a,,b" gives "a", "", "b",
// and "a," gives "a" and "". An empty list gives no names, not one empty name.
std::vector<std::string> splitNames(const std::string& list)
{
  std::vector<std::string> names;
  if (list.empty())
    return names;
  size_t start = 0;
  while (true)
  {
    const size_t comma = list.find(',', start);
    names.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return names;
}

// The inverse of splitNames() for names without commas. Setup replies use it to list types in the
// order of the requested names.
std::string joinNames(const std::vector<std::string>& names)
{
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
  {
    if (i > 0)
      out += ',';
    out += names[i];
  }
  return out;
}

void PackageReader::append(const std::string& bytes)
{
  // Once everything has been read the buffer is emptied at no cost. Otherwise the consumed front
  // is removed only after it exceeds 65536 bytes, which avoids moving the remainder for each small
  // package.
  if (offset_ > 0 && offset_ == buffer_.size())
  {
    buffer_.clear();
    offset_ = 0;
  }
  else if (offset_ > 65536)
  {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_ += bytes;
}

// Returns one complete package per call, or nothing while its header or payload is still
// incomplete; the bytes then stay for the next append(). Call it until it returns nothing, since
// one read may bring several packages.
std::optional<Package> PackageReader::next()
{
  const size_t available = buffer_.size() - offset_;
  if (available < kHeaderSize)
    return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data()) + offset_;
  const uint16_t size = readUint16(p);
  // A size below the header length would make the payload length wrap around, and a size of 0
  // would never move forward. The offset stays put when this throws, so the reader cannot get past
  // the bad header and the stream has to be given up.
  if (size < kHeaderSize)
    throw std::runtime_error("RTDE package size " + std::to_string(size) + " is smaller than its header");
  if (available < size)
    return std::nullopt;
  Package package;
  package.type = p[2];
  package.payload.assign(buffer_, offset_ + kHeaderSize, size - kHeaderSize);
  offset_ += size;
  return package;
}

}  // namespace rtde
}  // namespace robot_sim
