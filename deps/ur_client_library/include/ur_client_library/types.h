// Plain value types shared by the whole library.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

namespace urcl
{
using vector3d_t = std::array<double, 3>;
using vector6d_t = std::array<double, 6>;
using vector6int32_t = std::array<int32_t, 6>;
using vector6uint32_t = std::array<uint32_t, 6>;

/// The value of an enumerator as its underlying integer.
template <class E>
constexpr typename std::underlying_type<E>::type toUnderlying(const E e) noexcept
{
  return static_cast<typename std::underlying_type<E>::type>(e);
}
}  // namespace urcl
