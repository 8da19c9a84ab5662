/*
 * Converts the simulator's typed values, modes, channels and software versions to text and back.
 * parseValue picks a parser by FieldType, and formatValue picks a formatter by the alternative a
 * Value holds; vectors are split or joined around the same scalar conversions. Modes and channels
 * are looked up in name tables whose order mirrors the numeric values. Parsers throw
 * std::invalid_argument for text they cannot consume completely, while the two mode name lookups
 * return an empty string for a number outside their tables. No function here keeps state between
 * calls.
 */
#include "robot_sim/types.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace robot_sim
{
namespace
{
// Indexed by mode + 1, because the lowest mode is -1: mode 7 reads entry 8, RUNNING. Reordering
// entries changes both formatting and parsing.
const char* const kRobotModeNames[] = { "NO_CONTROLLER", "DISCONNECTED", "CONFIRM_SAFETY", "BOOTING",
                                        "POWER_OFF",     "POWER_ON",     "IDLE",           "BACKDRIVE",
                                        "RUNNING",       "UPDATING_FIRMWARE" };

// Indexed by mode - 1, as these modes start at 1. The entries must agree with the bounds 1 to 13
// in safetyModeName and parseSafetyMode.
const char* const kSafetyModeNames[] = { "NORMAL",
                                         "REDUCED",
                                         "PROTECTIVE_STOP",
                                         "RECOVERY",
                                         "SAFEGUARD_STOP",
                                         "SYSTEM_EMERGENCY_STOP",
                                         "ROBOT_EMERGENCY_STOP",
                                         "VIOLATION",
                                         "FAULT",
                                         "VALIDATE_JOINT_ID",
                                         "UNDEFINED_SAFETY_MODE",
                                         "AUTOMATIC_MODE_SAFEGUARD_STOP",
                                         "SYSTEM_THREE_POSITION_ENABLING_STOP" };

// Indexed by the numeric value of Channel and searched up to kChannelCount, so the order and
// number of entries must match the enum.
const char* const kChannelNames[] = { "rtde",    "dashboard",  "primary",        "secondary",
                                      "reverse", "trajectory", "script_command", "script_sender" };

// Runs of commas, spaces and tabs count as one separator and never give an empty element: "1,
// 2,,3" splits into 1, 2 and 3. Empty or separator-only text gives an empty vector.
std::vector<std::string> splitElements(const std::string& text)
{
  std::vector<std::string> parts;
  std::string current;
  for (char c : text)
  {
    if (c == ',' || c == ' ' || c == '\t')
    {
      if (!current.empty())
        parts.push_back(current);
      current.clear();
    }
    else
    {
      current += c;
    }
  }
  if (!current.empty())
    parts.push_back(current);
  return parts;
}

template <class T>
T parseIntegerAs(const std::string& text)
{
  const int64_t v = parseInteger(text);
  // The upper bound is compared as uint64_t, which works for signed and unsigned T alike. The v >
  // 0 test comes first because a negative v would turn into a huge unsigned number.
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
    throw std::invalid_argument("value out of range: " + text);
  return static_cast<T>(v);
}

// Covers the full uint64_t range, which parseInteger cannot, and accepts hexadecimal after 0x:
// "0x1F" gives 31. Signs, stray characters and overflow throw.
uint64_t parseUnsigned64(const std::string& text)
{
  uint64_t v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  int base = 10;
  // from_chars does not understand the prefix, so it is skipped here. A bare "0x" stays decimal
  // and then fails, because the x is left unread.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
  {
    first += 2;
    base = 16;
  }
  auto [ptr, ec] = std::from_chars(first, last, v, base);
  if (ec != std::errc() || ptr != last || first == last)
    throw std::invalid_argument("not an unsigned integer: '" + text + "'");
  return v;
}

template <size_t N, class T, class F>
std::array<T, N> parseArray(const std::string& text, F element)
{
  const auto parts = splitElements(text);
  // The count must be exactly N before any element is converted, so out is always filled
  // completely or not returned.
  if (parts.size() != N)
    throw std::invalid_argument("expected " + std::to_string(N) + " values, got '" + text + "'");
  std::array<T, N> out{};
  for (size_t i = 0; i < N; ++i)
    out[i] = element(parts[i]);
  return out;
}

template <class A, class F>
std::string joinArray(const A& values, F element)
{
  std::string out;
  for (size_t i = 0; i < values.size(); ++i)
  {
    if (i > 0)
      out += ',';
    out += element(values[i]);
  }
  return out;
}

std::string lower(std::string text)
{
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// Without a precision, to_chars writes the shortest text that from_chars reads back as the same
// double, so 0.1 gives "0.1" whatever the locale.
std::string formatDouble(double value)
{
  char buffer[64];
  auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  if (ec != std::errc())
    return "nan";
  return std::string(buffer, ptr);
}

namespace
{
/// Parses the whole text as a T with from_chars (C locale); a leading "+" is allowed.
template <class T>
T parseWhole(const std::string& text, const char* what)
{
  T v{};
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars refuses a leading plus, so it is stepped over; a lone "+" then leaves first == last
  // and is rejected below.
  if (first != last && *first == '+')
    ++first;
  auto [ptr, ec] = std::from_chars(first, last, v);
  // Covers a missing or out-of-range number, trailing characters and empty text. Surrounding
  // blanks fail here too, which is why parseValue and number strip them beforehand.
  if (ec != std::errc() || ptr != last || first == last)
    throw std::invalid_argument(std::string("not ") + what + ": '" + text + "'");
  return v;
}
}  // namespace

// Accepts inf and nan as from_chars does, so code that needs finite values has to check for
// itself.
double parseDouble(const std::string& text)
{
  return parseWhole<double>(text, "a number");
}

int64_t parseInteger(const std::string& text)
{
  return parseWhole<int64_t>(text, "an integer");
}

// parseValue can read the result back when given the matching FieldType: bools become 1 or 0,
// vectors become comma-separated elements without brackets.
std::string formatValue(const Value& value)
{
  struct Visitor
  {
    std::string operator()(bool v) const { return v ? "1" : "0"; }
    // to_string takes the byte as an integer, so 65 prints as "65" and not as the character A.
    std::string operator()(uint8_t v) const { return std::to_string(v); }
    std::string operator()(uint32_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(int32_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return formatDouble(v); }
    std::string operator()(const Vec3& v) const { return joinArray(v, formatDouble); }
    std::string operator()(const Vec6& v) const { return joinArray(v, formatDouble); }
    std::string operator()(const Vec6Int32& v) const
    {
      return joinArray(v, [](int32_t x) { return std::to_string(x); });
    }
    std::string operator()(const Vec6Uint32& v) const
    {
      return joinArray(v, [](uint32_t x) { return std::to_string(x); });
    }
  };
  return std::visit(Visitor(), value);
}

// The type decides which alternative the returned Value holds, so the casts in the cases matter:
// they select the alternative as well as narrow the number.
Value parseValue(FieldType type, const std::string& raw)
{
  const auto parts = splitElements(raw);
  // A single element is taken without its surrounding blanks, so " 5 " parses as 5. With none or
  // several, the raw text goes on unchanged and the scalar parsers refuse it, as for "1 2".
  const std::string text = parts.size() == 1 ? parts[0] : raw;
  switch (type)
  {
    case FieldType::Bool:
    {
      const std::string l = lower(text);
      if (l == "1" || l == "true")
        return true;
      if (l == "0" || l == "false")
        return false;
      throw std::invalid_argument("not a boolean: '" + raw + "'");
    }
    case FieldType::Uint8:
    {
      // Parsed wide and narrowed only after the check, so 256 is refused instead of wrapping to 0.
      const uint64_t v = parseUnsigned64(text);
      if (v > 255)
        throw std::invalid_argument("value out of range: " + raw);
      return static_cast<uint8_t>(v);
    }
    case FieldType::Uint32:
    {
      const uint64_t v = parseUnsigned64(text);
      if (v > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("value out of range: " + raw);
      return static_cast<uint32_t>(v);
    }
    case FieldType::Uint64:
      return parseUnsigned64(text);
    case FieldType::Int32:
      return parseIntegerAs<int32_t>(text);
    case FieldType::Double:
      return parseDouble(text);
    case FieldType::Vector3d:
      return parseArray<3, double>(raw, parseDouble);
    case FieldType::Vector6d:
      return parseArray<6, double>(raw, parseDouble);
    case FieldType::Vector6Int32:
      return parseArray<6, int32_t>(raw, parseIntegerAs<int32_t>);
    case FieldType::Vector6Uint32:
      return parseArray<6, uint32_t>(raw, [](const std::string& s) {
        const uint64_t v = parseUnsigned64(s);
        if (v > std::numeric_limits<uint32_t>::max())
          throw std::invalid_argument("value out of range: " + s);
        return static_cast<uint32_t>(v);
      });
  }
  throw std::invalid_argument("unknown type");
}

std::string robotModeName(int32_t mode)
{
  if (mode < -1 || mode > 8)
    return "";
  return kRobotModeNames[mode + 1];
}

std::string safetyModeName(int32_t mode)
{
  if (mode < 1 || mode > 13)
    return "";
  return kSafetyModeNames[mode - 1];
}

namespace
{
/// Mode from its name (as `name_of` prints it) or its number in [lowest, highest].
int32_t parseMode(const std::string& text, int32_t lowest, int32_t highest, std::string (*name_of)(int32_t),
                  const char* what)
{
  // Names are tried before numbers and without regard to case, so "running" and "7" both give
  // robot mode 7.
  for (int32_t m = lowest; m <= highest; ++m)
    if (lower(name_of(m)) == lower(text))
      return m;
  // Starts one below the range, so text that is not an integer, whose exception is swallowed, ends
  // in the same error as a number out of range.
  int64_t v = static_cast<int64_t>(lowest) - 1;
  try
  {
    v = parseInteger(text);
  }
  catch (const std::invalid_argument&)
  {
  }
  if (v < lowest || v > highest)
    throw std::invalid_argument(std::string("unknown ") + what + ": '" + text + "'");
  return static_cast<int32_t>(v);
}
}  // namespace

int32_t parseRobotMode(const std::string& text)
{
  return parseMode(text, -1, 8, robotModeName, "robot mode");
}

int32_t parseSafetyMode(const std::string& text)
{
  return parseMode(text, 1, 13, safetyModeName, "safety mode");
}

// The channel must be an enumerator below kChannelCount, as its value indexes the table directly.
const char* channelName(Channel channel)
{
  return kChannelNames[static_cast<size_t>(channel)];
}

// The match is exact and case-sensitive, unlike that of the mode names.
Channel parseChannel(const std::string& name)
{
  for (size_t i = 0; i < kChannelCount; ++i)
    if (name == kChannelNames[i])
      return static_cast<Channel>(i);
  throw std::invalid_argument("unknown channel: '" + name + "'");
}

std::string SoftwareVersion::text() const
{
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(bugfix) + "." +
         std::to_string(build);
}

SoftwareVersion SoftwareVersion::parse(const std::string& text)
{
  std::vector<uint32_t> parts;
  std::string current;
  // The index runs one past the end so that the last part, which no dot follows, is stored too. An
  // empty part, as in "5..0.1", makes parseInteger throw.
  for (size_t i = 0; i <= text.size(); ++i)
  {
    if (i == text.size() || text[i] == '.')
    {
      const int64_t v = parseInteger(current);
      if (v < 0 || v > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("bad software version: '" + text + "'");
      parts.push_back(static_cast<uint32_t>(v));
      current.clear();
    }
    else
    {
      current += text[i];
    }
  }
  if (parts.size() != 4)
    throw std::invalid_argument("software version needs four parts (major.minor.bugfix.build): '" + text + "'");
  if (parts[0] > 255 || parts[1] > 255)
    throw std::invalid_argument("bad software version: '" + text + "'");
  return SoftwareVersion{ parts[0], parts[1], parts[2], parts[3] };
}

}  // namespace robot_sim
