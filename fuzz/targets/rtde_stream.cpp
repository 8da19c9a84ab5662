// The bytes an RTDE client receives from the controller, handled as RTDEClient handles them:
// packages cut off the stream by their size field, replies decoded, the output setup reply turned
// into the data package layout, data packages parsed with it.
//
// Input: one byte choosing the output recipe (even: the driver's recipe file; odd: 1 to 12 names
// unknown to the field table, whose types the setup reply decides), then the stream.
#include <array>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <ur_client_library/exceptions.h>
#include <ur_client_library/rtde/data_package.h>
#include <ur_client_library/rtde/rtde_client.h>
#include <ur_client_library/rtde/rtde_protocol.h>

#include "fuzz_util.h"

using namespace urcl;
using namespace urcl::rtde_interface;

namespace
{
std::vector<std::string> driver_recipe;

std::vector<std::string> recipeFor(uint8_t choice)
{
  if (choice % 2 == 0)
    return driver_recipe;
  std::vector<std::string> names;
  for (int i = 0; i < (choice / 2) % 12 + 1; ++i)
    names.push_back("field" + std::to_string(i));
  return names;
}

struct Output
{
  std::vector<RtdeType> types;
  std::unique_ptr<DataPackage> layout;
};

// Bytes of a value on the wire, by the protocol's type table.
size_t sizeOf(RtdeType type)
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
    case RtdeType::VECTOR6INT32:
    case RtdeType::VECTOR6UINT32:
      return 24;
    case RtdeType::VECTOR6D:
      return 48;
  }
  FUZZ_CHECK(false);
  return 0;
}

uint64_t bigEndian(const uint8_t* p, size_t bytes)
{
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i)
    value = (value << 8) | p[i];
  return value;
}

template <typename T>
uint64_t bitsOf(T value)
{
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  return bits;
}

// The value of `name` read through getData against the big-endian bytes at `p`.
template <typename T>
void checkValue(const DataPackage& data, const std::string& name, const uint8_t* p)
{
  T value;
  FUZZ_CHECK(data.getData(name, value));
  if constexpr (std::is_same_v<T, bool>)
    FUZZ_CHECK(value == (p[0] != 0));
  else
    FUZZ_CHECK(bitsOf(value) == bigEndian(p, sizeof(T)));
}

template <typename T, size_t N>
void checkVector(const DataPackage& data, const std::string& name, const uint8_t* p)
{
  std::array<T, N> values;
  FUZZ_CHECK(data.getData(name, values));
  for (size_t i = 0; i < N; ++i)
    FUZZ_CHECK(bitsOf(values[i]) == bigEndian(p + i * sizeof(T), sizeof(T)));
}

// Every value of a parsed data package against the payload bytes, walked by the type table.
void checkValues(const DataPackage& data, const std::vector<RtdeType>& types, const std::vector<uint8_t>& payload)
{
  size_t offset = 1;
  const auto& recipe = data.getRecipe();
  for (size_t i = 0; i < types.size(); ++i)
  {
    const uint8_t* p = &payload[offset];
    switch (types[i])
    {
      case RtdeType::BOOL:
        checkValue<bool>(data, recipe[i], p);
        break;
      case RtdeType::UINT8:
        checkValue<uint8_t>(data, recipe[i], p);
        break;
      case RtdeType::UINT32:
        checkValue<uint32_t>(data, recipe[i], p);
        break;
      case RtdeType::UINT64:
        checkValue<uint64_t>(data, recipe[i], p);
        break;
      case RtdeType::INT32:
        checkValue<int32_t>(data, recipe[i], p);
        break;
      case RtdeType::DOUBLE:
        checkValue<double>(data, recipe[i], p);
        break;
      case RtdeType::VECTOR3D:
        checkVector<double, 3>(data, recipe[i], p);
        break;
      case RtdeType::VECTOR6D:
        checkVector<double, 6>(data, recipe[i], p);
        break;
      case RtdeType::VECTOR6INT32:
        checkVector<int32_t, 6>(data, recipe[i], p);
        break;
      case RtdeType::VECTOR6UINT32:
        checkVector<uint32_t, 6>(data, recipe[i], p);
        break;
    }
    offset += sizeOf(types[i]);
  }
  FUZZ_CHECK(offset == payload.size());
}

// A data package as the library writes it back: every BOOL value as 0 or 1.
std::vector<uint8_t> normalized(std::vector<uint8_t> package, const std::vector<RtdeType>& types)
{
  size_t offset = HEADER_SIZE + 1;
  for (const auto type : types)
  {
    if (type == RtdeType::BOOL)
      package[offset] = package[offset] != 0 ? 1 : 0;
    offset += sizeOf(type);
  }
  return package;
}

void handlePackage(const std::vector<uint8_t>& package, const std::vector<std::string>& recipe, Output& output)
{
  const auto type = static_cast<PackageType>(package[2]);
  const std::vector<uint8_t> payload(package.begin() + HEADER_SIZE, package.end());
  switch (type)
  {
    case PackageType::RTDE_REQUEST_PROTOCOL_VERSION:
    case PackageType::RTDE_CONTROL_PACKAGE_START:
    case PackageType::RTDE_CONTROL_PACKAGE_PAUSE:
      decodeAccepted(payload);
      FUZZ_CHECK(payload.size() == 1);
      break;
    case PackageType::RTDE_GET_URCONTROL_VERSION:
    {
      const auto version = decodeUrcontrolVersion(payload);
      FUZZ_CHECK(payload.size() == 16);
      FUZZ_CHECK(version.major == bigEndian(&payload[0], 4) && version.minor == bigEndian(&payload[4], 4));
      FUZZ_CHECK(version.bugfix == bigEndian(&payload[8], 4) && version.build == bigEndian(&payload[12], 4));
      FUZZ_CHECK(version.isESeries() == (version.major >= 5));
      break;
    }
    case PackageType::RTDE_TEXT_MESSAGE:
    {
      const auto text = decodeTextMessage(payload);
      // A message without trailing bytes encodes back to the same package.
      if (payload.size() == text.message.size() + text.source.size() + 3)
        FUZZ_CHECK(encodeTextMessage(text) == package);
      break;
    }
    case PackageType::RTDE_CONTROL_PACKAGE_SETUP_OUTPUTS:
    {
      const auto reply = decodeSetupReply(payload);
      std::string joined;
      for (size_t i = 0; i < reply.types.size(); ++i)
        joined += (i > 0 ? "," : "") + reply.types[i];
      FUZZ_CHECK(joined == std::string(payload.begin() + 1, payload.end()));
      output.types = checkSetupReply(reply, recipe, "output");
      FUZZ_CHECK(output.types.size() == recipe.size());
      output.layout = std::make_unique<DataPackage>(recipe, output.types);
      output.layout->setRecipeID(reply.recipe_id);
      break;
    }
    case PackageType::RTDE_DATA_PACKAGE:
    {
      if (!output.layout)
        break;
      size_t expected_size = 1;
      for (const auto field_type : output.types)
        expected_size += sizeOf(field_type);
      const bool matches = payload.size() == expected_size && payload[0] == output.layout->getRecipeID();
      DataPackage data(*output.layout);
      try
      {
        data.parse(payload);
      }
      catch (const UrException&)
      {
        FUZZ_CHECK(!matches);
        break;
      }
      FUZZ_CHECK(matches);
      checkValues(data, output.types, payload);
      // Writing the values back gives the same package.
      FUZZ_CHECK(data.serializePackage() == normalized(package, output.types));
      break;
    }
    default:
      FUZZ_CHECK(!isKnownPackageType(static_cast<uint8_t>(type)) ||
                 type == PackageType::RTDE_CONTROL_PACKAGE_SETUP_INPUTS);
      break;
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz::quietLibraryLog();
  driver_recipe = RTDEClient::readRecipe(REPO_ROOT "/driver/resources/rtde_output_recipe.txt");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1)
    return 0;
  const auto recipe = recipeFor(data[0]);
  Output output;
  const auto handle = [&](const std::vector<uint8_t>& package) { handlePackage(package, recipe, output); };
  fuzz::forEachPackage<UrException>(data + 1, size - 1, HEADER_SIZE, 0xffff, packageSize, handle);
  return 0;
}
