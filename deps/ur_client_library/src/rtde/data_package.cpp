/*
 * Holds the values of one RTDE data package in recipe order and converts them from and to wire
 * bytes. Copies share one Layout with the names, types, name index and expected payload size, so
 * copying a template is cheap. Both the object memory and the value vectors are recycled through
 * small pools, which lets a loop that keeps creating and destroying packages mostly avoid the
 * heap. The pools have their own mutexes, so packages may be created and destroyed on different
 * threads.
 */
#include "ur_client_library/rtde/data_package.h"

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

std::vector<RtdeType> typesFromTable(const std::vector<std::string>& recipe)
{
  std::vector<RtdeType> types;
  for (const auto& name : recipe)
  {
    const auto type = fieldType(name);
    if (!type)
      throw UrException("Unknown RTDE field '" + name + "'");
    types.push_back(*type);
  }
  return types;
}

// The zero's C++ type selects the variant alternative, so a field that was not set yet still
// serialises with its proper width.
DataPackage::_rtde_type_variant zeroValue(RtdeType type)
{
  switch (type)
  {
    case RtdeType::BOOL:
      return false;
    case RtdeType::UINT8:
      return uint8_t{ 0 };
    case RtdeType::UINT32:
      return uint32_t{ 0 };
    case RtdeType::UINT64:
      return uint64_t{ 0 };
    case RtdeType::INT32:
      return int32_t{ 0 };
    case RtdeType::DOUBLE:
      return 0.0;
    case RtdeType::VECTOR3D:
      return vector3d_t{};
    case RtdeType::VECTOR6D:
      return vector6d_t{};
    case RtdeType::VECTOR6INT32:
      return vector6int32_t{};
    case RtdeType::VECTOR6UINT32:
      return vector6uint32_t{};
  }
  return false;
}

DataPackage::_rtde_type_variant parseValue(RtdeType type, comm::BinParser& parser)
{
  switch (type)
  {
    case RtdeType::BOOL:
      return parser.parseBool();
    case RtdeType::UINT8:
      return parser.parseUInt8();
    case RtdeType::UINT32:
      return parser.parseUInt32();
    case RtdeType::UINT64:
      return parser.parseUInt64();
    case RtdeType::INT32:
      return parser.parseInt32();
    case RtdeType::DOUBLE:
      return parser.parseDouble();
    case RtdeType::VECTOR3D:
      return parser.parseVector3d();
    case RtdeType::VECTOR6D:
      return parser.parseVector6d();
    case RtdeType::VECTOR6INT32:
      return parser.parseVector6Int32();
    case RtdeType::VECTOR6UINT32:
      return parser.parseVector6UInt32();
  }
  return false;
}

// Visitor that appends one value to out. Overload resolution does the sorting: the plain bool
// overload beats the templates, and the array template is more specialised than the general one,
// so vectors are written element by element without a length.
struct ValueSerializer
{
  std::vector<uint8_t>& out;

  void operator()(bool v) const
  {
    PackageSerializer::serialize(out, static_cast<uint8_t>(v ? 1 : 0));
  }
  template <typename T>
  void operator()(const T& v) const
  {
    PackageSerializer::serialize(out, v);
  }
  template <typename T, size_t N>
  void operator()(const std::array<T, N>& v) const
  {
    for (const auto& e : v)
      PackageSerializer::serialize(out, e);
  }
};
}  // namespace

namespace
{
// Freed package objects kept for the next packages (all of one size: DataPackage's).
constexpr size_t SPARE_OBJECTS = 8;
constexpr size_t SPARE_VALUE_VECTORS = 8;
// Guards the stack of raw memory blocks below and its count.
std::mutex g_spare_objects_mutex;
void* g_spare_objects[SPARE_OBJECTS];
size_t g_spare_object_count = 0;
}  // namespace

DataPackage::DataPackage(const std::vector<std::string>& recipe) : DataPackage(recipe, typesFromTable(recipe))
{
}

// Names and types run in parallel: types[i] belongs to recipe[i].
DataPackage::DataPackage(const std::vector<std::string>& recipe, const std::vector<RtdeType>& types)
{
  if (recipe.size() != types.size())
    throw UrException("RTDE recipe has " + std::to_string(recipe.size()) + " names but " +
                      std::to_string(types.size()) + " types");
  auto layout = std::make_shared<Layout>();
  layout->names = recipe;
  layout->types = types;
  // Reserved up front so that the push_back in the destructor does not allocate and so cannot
  // throw there.
  layout->spare_values.reserve(SPARE_VALUE_VECTORS);
  // A recipe of one DOUBLE and one VECTOR6D comes to 1 + 8 + 48 = 57 bytes.
  layout->payload_size = 1;  // recipe id
  for (size_t i = 0; i < recipe.size(); ++i)
  {
    // emplace refuses an existing key; a duplicate would make lookup by name ambiguous.
    if (!layout->index.emplace(recipe[i], i).second)
      throw UrException("RTDE recipe names the field '" + recipe[i] + "' twice");
    layout->payload_size += wireSize(types[i]);
  }
  layout_ = std::move(layout);
  initEmpty();
}

void* DataPackage::operator new(std::size_t size)
{
  // Blocks in the pool fit exactly this class; a derived class of another size goes to the global
  // heap.
  if (size == sizeof(DataPackage))
  {
    std::lock_guard<std::mutex> lock(g_spare_objects_mutex);
    if (g_spare_object_count > 0)
      return g_spare_objects[--g_spare_object_count];
  }
  return ::operator new(size);
}

void DataPackage::operator delete(void* pointer, std::size_t size)
{
  // The destructor has already run, so the pointer is plain memory. Up to SPARE_OBJECTS blocks are
  // kept for operator new, further ones are freed.
  if (pointer && size == sizeof(DataPackage))
  {
    std::lock_guard<std::mutex> lock(g_spare_objects_mutex);
    if (g_spare_object_count < SPARE_OBJECTS)
    {
      g_spare_objects[g_spare_object_count++] = pointer;
      return;
    }
  }
  ::operator delete(pointer);
}

// Takes a used vector from the shared layout, if there is one, so that the assignment at the end
// copies into existing capacity. With an empty pool it allocates as usual.
DataPackage::DataPackage(const DataPackage& other) : layout_(other.layout_), recipe_id_(other.recipe_id_)
{
  {
    std::lock_guard<std::mutex> lock(layout_->spare_mutex);
    if (!layout_->spare_values.empty())
    {
      values_ = std::move(layout_->spare_values.back());
      layout_->spare_values.pop_back();
    }
  }
  values_ = other.values_;
}

// next_index_ is not copied; it is just a lookup hint that indexOf verifies before use.
DataPackage& DataPackage::operator=(const DataPackage& other)
{
  if (this != &other)
  {
    layout_ = other.layout_;
    values_ = other.values_;
    recipe_id_ = other.recipe_id_;
  }
  return *this;
}

DataPackage::~DataPackage()
{
  // Without a layout there is no pool to return to, and a vector without capacity would be useless
  // in it.
  if (!layout_ || values_.capacity() == 0)
    return;
  // The lock ends with this body, before the member layout_ is released, so the mutex still exists
  // when it is unlocked.
  std::lock_guard<std::mutex> lock(layout_->spare_mutex);
  if (layout_->spare_values.size() < SPARE_VALUE_VECTORS)
    layout_->spare_values.push_back(std::move(values_));
}

void DataPackage::initEmpty()
{
  values_.clear();
  for (const auto type : layout_->types)
    values_.push_back(zeroValue(type));
}

void DataPackage::parse(const std::vector<uint8_t>& payload)
{
  parse(payload.data(), payload.size());
}

// Compares the size first; the expected size is at least 1, so reading the recipe id afterwards
// stays in bounds even for an empty payload.
void DataPackage::check(const uint8_t* payload, size_t size) const
{
  if (size != layout_->payload_size)
    throw UrException("RTDE data package has " + std::to_string(size) + " bytes, the recipe needs " +
                      std::to_string(layout_->payload_size));
  // The size includes the recipe id, the first byte.
  const uint8_t recipe_id = payload[0];
  if (recipe_id != recipe_id_)
    throw UrException("RTDE data package for recipe " + std::to_string(recipe_id) + ", expected recipe " +
                      std::to_string(recipe_id_));
}

// Overwrites the values in recipe order. A package that fails the check throws before any value is
// touched.
void DataPackage::parse(const uint8_t* payload, size_t size)
{
  check(payload, size);
  comm::BinParser parser(payload + 1, size - 1, "RTDE data package");
  for (size_t i = 0; i < layout_->types.size(); ++i)
    values_[i] = parseValue(layout_->types[i], parser);
}

std::vector<uint8_t> DataPackage::serializePackage() const
{
  std::vector<uint8_t> bytes;
  bytes.reserve(HEADER_SIZE + layout_->payload_size);
  // Placeholder for the total size, known once the values are written. For a single DOUBLE, 3 + 1
  // + 8 = 12 is patched in at offset 0.
  PackageSerializer::serialize(bytes, static_cast<uint16_t>(0));
  PackageSerializer::serialize(bytes, static_cast<uint8_t>(PackageType::RTDE_DATA_PACKAGE));
  PackageSerializer::serialize(bytes, recipe_id_);
  for (const auto& value : values_)
    std::visit(ValueSerializer{ bytes }, value);
  // The size field has 16 bits; a larger value would be cut off silently by the cast.
  if (bytes.size() > 0xffff)
    throw UrException("RTDE data package too large");
  PackageSerializer::patchUInt16(bytes, 0, static_cast<uint16_t>(bytes.size()));
  return bytes;
}

const std::vector<std::string>& DataPackage::getRecipe() const
{
  return layout_->names;
}

std::optional<RtdeType> DataPackage::getType(const std::string& name) const
{
  const auto index = indexOf(name);
  if (index < 0)
    return std::nullopt;
  return layout_->types[static_cast<size_t>(index)];
}

// Guesses that fields are accessed in recipe order. After field 0 the hint is 1, so asking for
// field 1 next costs one string comparison instead of a map lookup. Returns -1 for an unknown name
// and leaves the hint as it was.
int64_t DataPackage::indexOf(const std::string& name) const
{
  const auto& names = layout_->names;
  // Relaxed order is enough: the name at the hinted position is compared, so a stale hint from
  // another thread costs at most a map lookup.
  const size_t expected = next_index_.load(std::memory_order_relaxed);
  if (expected < names.size() && names[expected] == name)
  {
    next_index_.store(expected + 1, std::memory_order_relaxed);
    return static_cast<int64_t>(expected);
  }
  const auto it = layout_->index.find(name);
  if (it == layout_->index.end())
    return -1;
  // After the last field the hint equals the number of names, which fails the bounds test above
  // and leads to the map.
  next_index_.store(it->second + 1, std::memory_order_relaxed);
  return static_cast<int64_t>(it->second);
}

// The name has to be in the recipe, because the result of getType is dereferenced unchecked.
void DataPackage::throwTypeMismatch(const std::string& name) const
{
  throw UrException("Wrong value type for RTDE field '" + name + "' of type " + typeName(*getType(name)));
}
}  // namespace rtde_interface
}  // namespace urcl
