// The user-memory copies the kernel offers a driver, called through the
// export table the driver's imports are bound to. A range that is null or
// low, lies in the kernel's own memory (its areas, its heap) or is not
// mapped is refused with B_BAD_ADDRESS, without a crash, without a fault
// report, and with nothing written on either side.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/kernel_calls.h"
#include "sim_fixture.h"

namespace zelk_test {
namespace {

constexpr size_t kPage = 4096;
constexpr uint8_t kUntouched = 0xEE;

// Host pages a test maps and gives back; their state is the test's to set.
class HostPages {
 public:
  explicit HostPages(size_t count) : size_(count * kPage)
  {
    base_ = static_cast<uint8_t*>(
        mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    std::memset(base_, kUntouched, size_);
  }
  ~HostPages()
  {
    if (base_ != MAP_FAILED)
      munmap(base_, size_);
  }
  uint8_t* page(size_t n) { return base_ + n * kPage; }
  void protect(size_t n, int protection) { EXPECT_EQ(mprotect(page(n), kPage, protection), 0); }
  // No access at all: the page maps nothing a copy could use, and the host
  // cannot hand it to anybody else while the test holds it.
  void unmap(size_t n) { protect(n, PROT_NONE); }

 private:
  uint8_t* base_;
  size_t size_;
};

// Where a bad range lies.
enum class Place { null, low, kernel_heap, kernel_area, unmapped, runs_into_unmapped, read_only };

struct BadRange {
  const char* name;
  Place place;
  bool refused_for_reading;  // a read-only page is fine to read from
};

class UserMemoryCopies : public SimTest, public ::testing::WithParamInterface<BadRange> {
 protected:
  void SetUp() override
  {
    SimTest::SetUp();
    boot(machine({card(0x10DE, 0x0110, 1, 0)}));
  }

  void TearDown() override
  {
    if (kernel_block_ != nullptr)
      kernel().heap().release(kernel_block_);
    if (kernel_area_ >= 0)
      kernel().areas().remove(kernel_area_);
    SimTest::TearDown();
  }

  // A 64-byte range at the place asked for; its bytes, where it has any that
  // can be read, start as kUntouched.
  uint8_t* range_at(Place place)
  {
    switch (place) {
      case Place::null:
        return nullptr;
      case Place::low:
        return reinterpret_cast<uint8_t*>(uintptr_t{0x1000});
      case Place::kernel_heap:
        kernel_block_ = static_cast<uint8_t*>(kernel().heap().allocate(256, false, sim::kKernelTeam));
        std::memset(kernel_block_, kUntouched, 256);
        return kernel_block_ + 32;
      case Place::kernel_area: {
        void* address = nullptr;
        kernel_area_ = kernel().areas().create("kernel's own", &address, B_ANY_KERNEL_ADDRESS, kPage,
                                               B_FULL_LOCK, B_READ_AREA | B_WRITE_AREA, sim::kKernelTeam);
        EXPECT_GE(kernel_area_, 0);
        std::memset(address, kUntouched, kPage);
        return static_cast<uint8_t*>(address) + 100;
      }
      case Place::unmapped:
        pages_.unmap(1);
        return pages_.page(1) + 16;
      case Place::runs_into_unmapped:
        pages_.unmap(1);
        return pages_.page(1) - 32;  // the last 32 bytes of page 0, then the hole
      case Place::read_only:
        pages_.protect(0, PROT_READ);
        return pages_.page(0) + 8;
    }
    return nullptr;
  }

  // The bytes of the range that can be read, to see that nothing changed.
  std::vector<uint8_t> readable_bytes(Place place, const uint8_t* range)
  {
    switch (place) {
      case Place::kernel_heap:
      case Place::kernel_area:
      case Place::read_only:
        return std::vector<uint8_t>(range, range + 64);
      case Place::runs_into_unmapped:
        return std::vector<uint8_t>(range, range + 32);
      default:
        return {};
    }
  }

  HostPages pages_{2};
  uint8_t* kernel_block_ = nullptr;
  area_id kernel_area_ = -1;
};

TEST_P(UserMemoryCopies, RefuseTheRangeAndWriteNothing)
{
  auto copy_from_user = kcall<status_t(void*, const void*, size_t)>("copy_from_user");
  auto copy_to_user = kcall<status_t(void*, const void*, size_t)>("copy_to_user");
  auto copy_string_to_user = kcall<status_t(char*, const char*, size_t)>("copy_string_to_user");

  uint8_t* range = range_at(GetParam().place);
  std::vector<uint8_t> before = readable_bytes(GetParam().place, range);
  std::vector<uint8_t> source(64, 0x5A);
  std::vector<uint8_t> kernel_buffer(64, kUntouched);
  std::string text(40, 'z');

  status_t from = copy_from_user(kernel_buffer.data(), range, 64);
  status_t to = copy_to_user(range, source.data(), 64);
  status_t string = copy_string_to_user(reinterpret_cast<char*>(range), text.c_str(), 64);

  EXPECT_EQ(from, GetParam().refused_for_reading ? B_BAD_ADDRESS : B_OK);
  EXPECT_EQ(to, B_BAD_ADDRESS);
  EXPECT_EQ(string, B_BAD_ADDRESS);
  if (GetParam().refused_for_reading) {
    EXPECT_EQ(kernel_buffer, std::vector<uint8_t>(64, kUntouched))
        << "a refused read wrote the kernel's buffer";
  }
  EXPECT_EQ(readable_bytes(GetParam().place, range), before) << "a refused copy wrote the range";
}

INSTANTIATE_TEST_SUITE_P(Ranges, UserMemoryCopies,
                         ::testing::Values(BadRange{"Null", Place::null, true},
                                           BadRange{"Low", Place::low, true},
                                           BadRange{"KernelHeap", Place::kernel_heap, true},
                                           BadRange{"KernelArea", Place::kernel_area, true},
                                           BadRange{"Unmapped", Place::unmapped, true},
                                           BadRange{"RunsIntoUnmapped", Place::runs_into_unmapped, true},
                                           BadRange{"ReadOnly", Place::read_only, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class UserMemory : public SimTest {
 protected:
  void SetUp() override
  {
    SimTest::SetUp();
    boot(machine({card(0x10DE, 0x0110, 1, 0)}));
  }
};

TEST_F(UserMemory, CopiesBetweenTheKernelAndAClientsBuffers)
{
  auto copy_from_user = kcall<status_t(void*, const void*, size_t)>("copy_from_user");
  auto copy_to_user = kcall<status_t(void*, const void*, size_t)>("copy_to_user");

  std::vector<uint8_t> client = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> kernel_side(8, 0);
  EXPECT_EQ(copy_from_user(kernel_side.data(), client.data(), 8), B_OK);
  EXPECT_EQ(kernel_side, client);

  std::vector<uint8_t> reply = {9, 9, 9};
  EXPECT_EQ(copy_to_user(client.data() + 2, reply.data(), 3), B_OK);
  EXPECT_EQ(client, (std::vector<uint8_t>{1, 2, 9, 9, 9, 6, 7, 8}));
}

TEST_F(UserMemory, AClientsOwnAreaIsUserMemory)
{
  auto copy_to_user = kcall<status_t(void*, const void*, size_t)>("copy_to_user");
  void* address = nullptr;
  sim::UserTeam app(kernel(), devices(), "app");
  area_id area = kernel().areas().create("app's", &address, B_ANY_ADDRESS, kPage, B_FULL_LOCK,
                                         B_READ_AREA | B_WRITE_AREA, app.id());
  ASSERT_GE(area, 0);
  uint32_t word = 0x11223344;
  EXPECT_EQ(copy_to_user(address, &word, sizeof(word)), B_OK);
  EXPECT_EQ(*static_cast<uint32_t*>(address), 0x11223344u);
}

struct StringCase {
  const char* name;
  const char* text;
  size_t size;
  const char* written;  // what the buffer holds, bytes past it keep kUntouched
};

class StringCopy : public UserMemory, public ::testing::WithParamInterface<StringCase> {};

TEST_P(StringCopy, WritesTheTextAndItsNulAndNothingPastThem)
{
  auto copy_string_to_user = kcall<status_t(char*, const char*, size_t)>("copy_string_to_user");
  std::vector<uint8_t> buffer(32, kUntouched);
  EXPECT_EQ(copy_string_to_user(reinterpret_cast<char*>(buffer.data()), GetParam().text, GetParam().size),
            B_OK);

  std::vector<uint8_t> expected(32, kUntouched);
  std::memcpy(expected.data(), GetParam().written, std::strlen(GetParam().written) + 1);
  EXPECT_EQ(buffer, expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, StringCopy,
                         ::testing::Values(StringCase{"Fits", "zelk.accelerant", 32, "zelk.accelerant"},
                                           StringCase{"ExactlyFits", "0123456", 8, "0123456"},
                                           StringCase{"CutToSize", "zelk.accelerant", 5, "zelk"},
                                           StringCase{"Empty", "", 32, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserMemory, AStringCopyWithoutRoomIsRefused)
{
  auto copy_string_to_user = kcall<status_t(char*, const char*, size_t)>("copy_string_to_user");
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(copy_string_to_user(buffer, "text", 0), B_BAD_ADDRESS);
  EXPECT_EQ(std::string(buffer, 4), "xxxx");
}

}  // namespace
}  // namespace zelk_test
