// Typed values of one RTDE data package.
#pragma once

#include <atomic>
#include <bitset>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ur_client_library/rtde/rtde_protocol.h"
#include "ur_client_library/types.h"

namespace urcl
{
namespace rtde_interface
{
/// The values of one recipe: a name -> typed value map in recipe order. Packages of one recipe
/// share the recipe layout; copying a package copies only its values.
class DataPackage
{
public:
  using _rtde_type_variant = std::variant<bool, uint8_t, uint32_t, uint64_t, int32_t, double, vector3d_t, vector6d_t,
                                          vector6int32_t, vector6uint32_t>;

  DataPackage() = delete;
  /// Recipe with the types of the field table; throws UrException for a name not in the table.
  explicit DataPackage(const std::vector<std::string>& recipe);
  /// Recipe with explicit types (as a controller's setup reply gave them); sizes must match.
  DataPackage(const std::vector<std::string>& recipe, const std::vector<RtdeType>& types);
  DataPackage(const DataPackage& other);
  DataPackage& operator=(const DataPackage& other);
  ~DataPackage();

  // Packages come and go once per control cycle: their memory is kept for the next ones.
  static void* operator new(std::size_t size);
  static void operator delete(void* pointer, std::size_t size);

  /// Sets every value to zero (false, 0, 0.0, all-zero vectors).
  void initEmpty();

  /// Reads a DATA_PACKAGE payload (header removed): recipe id, then every field in recipe order.
  /// Throws UrException when the id differs from getRecipeID() or the size does not match the
  /// recipe exactly; the values may then be partly overwritten.
  void parse(const std::vector<uint8_t>& payload);

  /// The complete DATA_PACKAGE (header, recipe id, every value).
  std::vector<uint8_t> serializePackage() const;

  /// Copies the value of `name` into `val`. False when the name is not in the recipe. A T other
  /// than the field's type throws std::bad_variant_access.
  template <typename T>
  bool getData(const std::string& name, T& val) const
  {
    const auto index = indexOf(name);
    if (index < 0)
      return false;
    val = std::get<T>(values_[static_cast<size_t>(index)]);
    return true;
  }

  /// Reads the field as T and keeps its lowest N bits. False when the name is not in the recipe;
  /// a T other than the field's type throws std::bad_variant_access.
  template <typename T, size_t N>
  bool getData(const std::string& name, std::bitset<N>& val) const
  {
    static_assert(sizeof(T) * 8 >= N, "Bitset is larger than the value type");
    T raw;
    if (!getData(name, raw))
      return false;
    val = std::bitset<N>(static_cast<unsigned long long>(raw));
    return true;
  }

  /// Stores `val` under `name`. False when the name is not in the recipe; a T other than the
  /// field's type throws UrException.
  template <typename T>
  bool setData(const std::string& name, const T& val)
  {
    const auto index = indexOf(name);
    if (index < 0)
      return false;
    auto& slot = values_[static_cast<size_t>(index)];
    if (!std::holds_alternative<T>(slot))
      throwTypeMismatch(name);
    slot = val;
    return true;
  }

  void setRecipeID(const uint8_t& recipe_id)
  {
    recipe_id_ = recipe_id;
  }
  uint8_t getRecipeID() const
  {
    return recipe_id_;
  }
  const std::vector<std::string>& getRecipe() const;

  /// The type of `name`; empty when it is not in the recipe.
  std::optional<RtdeType> getType(const std::string& name) const;

private:
  friend class RTDEClient;
  // parse() on a payload that lies in a buffer of the caller.
  void parse(const uint8_t* payload, size_t size);
  // Throws UrException when the payload's size or recipe id does not fit this package.
  void check(const uint8_t* payload, size_t size) const;

  struct Layout
  {
    std::vector<std::string> names;
    std::vector<RtdeType> types;
    std::unordered_map<std::string, size_t> index;
    size_t payload_size = 0;
    // Value storage of destroyed packages of this layout, reused by new ones.
    mutable std::mutex spare_mutex;
    mutable std::vector<std::vector<_rtde_type_variant>> spare_values;
  };

  int64_t indexOf(const std::string& name) const;
  [[noreturn]] void throwTypeMismatch(const std::string& name) const;

  std::shared_ptr<const Layout> layout_;
  std::vector<_rtde_type_variant> values_;
  uint8_t recipe_id_ = 0;
  // Where the next look-up by name starts: fields are mostly read in recipe order.
  mutable std::atomic<size_t> next_index_{ 0 };
};
}  // namespace rtde_interface
}  // namespace urcl
