// Benchmark of decoding alone: one RTDE data package of the driver's output recipe through the
// library's parser into the values `read` takes (HardwareInterface::readRtdeValues).
//   BM_DecodePackage: parse into a package and take its values (ns per package);
//   BM_DecodeFlood: a stream of back-to-back packages taken apart as the RTDE client does (framing,
//     payload buffer, a package copied from the recipe's template), then parsed and read
//     (packages per second on one core).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <ur_client_library/rtde/data_package.h>
#include <ur_client_library/rtde/rtde_client.h>

#include "tervala/hardware_interface.h"

namespace
{
using urcl::rtde_interface::DataPackage;

/// The driver with its read step callable on its own.
class DecodeTarget : public korvan::HardwareInterface
{
public:
  using HardwareInterface::readRtdeValues;
};

/// The driver's recipe, a template package with recipe id 1, and one complete package on the wire.
struct Fixture
{
  Fixture()
    : recipe(urcl::rtde_interface::RTDEClient::readRecipe(TERVALA_OUTPUT_RECIPE)), templ(recipe), wire(makeWire())
  {
  }

  std::vector<uint8_t> makeWire()
  {
    templ.setRecipeID(1);
    DataPackage values(templ);
    values.setData("timestamp", 1234.5);
    values.setData("actual_q", urcl::vector6d_t{ 0.1, -1.5, 1.5, -1.5, -1.5, 0.0 });
    values.setData("actual_TCP_pose", urcl::vector6d_t{ 0.4, 0.1, 0.3, 0.1, 3.1, 0.01 });
    values.setData("target_TCP_pose", urcl::vector6d_t{ 0.4, 0.1, 0.3, 0.1, 3.1, 0.01 });
    values.setData("robot_mode", int32_t{ 7 });
    values.setData("safety_mode", int32_t{ 1 });
    values.setData("speed_scaling", 1.0);
    values.setData("target_speed_fraction", 1.0);
    values.setData("robot_status_bits", uint32_t{ 3 });
    values.setData("actual_digital_input_bits", uint64_t{ 0x15 });
    return values.serializePackage();
  }

  std::vector<std::string> recipe;
  DataPackage templ;
  std::vector<uint8_t> wire;
};

Fixture& fixture()
{
  static Fixture f;
  return f;
}

void BM_DecodePackage(benchmark::State& state)
{
  Fixture& f = fixture();
  const std::vector<uint8_t> payload(f.wire.begin() + 3, f.wire.end());
  DataPackage package(f.templ);
  DecodeTarget target;
  for (auto _ : state)
  {
    package.parse(payload);
    target.readRtdeValues(package);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["fields"] = static_cast<double>(f.recipe.size());
}
BENCHMARK(BM_DecodePackage);

void BM_DecodeFlood(benchmark::State& state)
{
  Fixture& f = fixture();
  constexpr size_t BATCH = 1000;
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < BATCH; ++i)
    stream.insert(stream.end(), f.wire.begin(), f.wire.end());
  DecodeTarget target;
  for (auto _ : state)
  {
    size_t offset = 0;
    while (offset < stream.size())
    {
      const size_t size = (static_cast<size_t>(stream[offset]) << 8) | stream[offset + 1];
      std::vector<uint8_t> payload(stream.begin() + static_cast<std::ptrdiff_t>(offset + 3),
                                   stream.begin() + static_cast<std::ptrdiff_t>(offset + size));
      auto package = std::make_unique<DataPackage>(f.templ);
      package->parse(payload);
      target.readRtdeValues(*package);
      offset += size;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
}
BENCHMARK(BM_DecodeFlood)->MinTime(1.0);
}  // namespace

BENCHMARK_MAIN();
