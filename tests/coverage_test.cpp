// The kernel's side of an add-on's coverage registrations: each load of a
// file registers counters where that load was mapped; what the fuzzer reads
// is one lasting copy per file, into which each load's counts are added
// when it is unmapped, and never memory of a load that is gone.
#include "sim/loader/coverage.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::coverage {
namespace {

using CountersInit = void (*)(uint8_t*, uint8_t*);

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// One load of an add-on: its counters lie inside its image.
struct FakeLoad {
  std::array<uint8_t, 4> counters{};

  void start(const std::string& path)
  {
    auto init = reinterpret_cast<CountersInit>(registration_import("__sanitizer_cov_8bit_counters_init"));
    ASSERT_NE(init, nullptr);
    LoadingScope loading(path);
    init(counters.data(), counters.data() + counters.size());
  }
  void unmap() { unmapping(address(counters.data()), address(counters.data() + counters.size())); }
};

std::vector<uint8_t> lasting(const std::string& path)
{
  const uint8_t* counters = lasting_counters(path, 4);
  return counters ? std::vector<uint8_t>(counters, counters + 4) : std::vector<uint8_t>{};
}

TEST(AddonCoverage, OnlyTheRegistrationsAreTheKernels)
{
  EXPECT_NE(registration_import("__sanitizer_cov_8bit_counters_init"), nullptr);
  EXPECT_NE(registration_import("__sanitizer_cov_pcs_init"), nullptr);
  EXPECT_EQ(registration_import("__sanitizer_cov_trace_cmp4"), nullptr);
  EXPECT_EQ(registration_import("__asan_init"), nullptr);
}

TEST(AddonCoverage, LoadsOfOneFileAddIntoOneLastingCopyWhenUnmapped)
{
  const std::string path = "/boot/addons/one.driver";
  FakeLoad first, second;
  first.start(path);
  first.counters = {1, 0, 2, 0};
  EXPECT_EQ(lasting(path), (std::vector<uint8_t>{0, 0, 0, 0})) << "nothing is added while the load is mapped";
  first.unmap();
  EXPECT_EQ(lasting(path), (std::vector<uint8_t>{1, 0, 2, 0}));

  second.start(path);
  second.counters = {0, 3, 255, 0};
  second.unmap();
  EXPECT_EQ(lasting(path), (std::vector<uint8_t>{1, 3, 255, 0})) << "added, and held at 255";

  first.counters = {9, 9, 9, 9};
  first.unmap();
  EXPECT_EQ(lasting(path), (std::vector<uint8_t>{1, 3, 255, 0})) << "an unmapped load is forgotten";
}

TEST(AddonCoverage, UnmappingAnotherRangeLeavesALoadAlone)
{
  const std::string path = "/boot/addons/two.driver";
  FakeLoad load;
  load.start(path);
  load.counters = {5, 0, 0, 0};
  std::array<uint8_t, 4> elsewhere{};
  unmapping(address(elsewhere.data()), address(elsewhere.data() + elsewhere.size()));
  EXPECT_EQ(lasting(path), (std::vector<uint8_t>{0, 0, 0, 0}));
  load.unmap();
  EXPECT_EQ(lasting(path), (std::vector<uint8_t>{5, 0, 0, 0}));
}

TEST(AddonCoverage, FilesKeepCopiesOfTheirOwn)
{
  FakeLoad a, b;
  a.start("/boot/addons/a.driver");
  b.start("/boot/addons/b.driver");
  a.counters = {1, 1, 1, 1};
  b.counters = {2, 0, 0, 0};
  a.unmap();
  b.unmap();
  EXPECT_EQ(lasting("/boot/addons/a.driver"), (std::vector<uint8_t>{1, 1, 1, 1}));
  EXPECT_EQ(lasting("/boot/addons/b.driver"), (std::vector<uint8_t>{2, 0, 0, 0}));
}

}  // namespace
}  // namespace sim::coverage
