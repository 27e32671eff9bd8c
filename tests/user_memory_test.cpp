// The user-memory copies the kernel offers a driver, user_memcpy and
// user_strlcpy, called through the export table the driver's imports are
// bound to. One side of a copy is the kernel's own memory; the other must be
// user memory of the calling thread's team. A user range that is null or
// low, lies in the kernel's own memory (its areas, its heap, the add-on's
// image), in another team's area, or is not mapped is refused with
// B_BAD_ADDRESS, without a crash, without a fault report, and with nothing
// written on either side.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/kernel_calls.h"
#include "sim/user/user_team.h"
#include "sim_fixture.h"

namespace zelk_test {
namespace {

using MemcpyCall = status_t(void*, const void*, size_t);
using StrlcpyCall = platform_ssize_t(char*, const char*, size_t);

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
enum class Place {
  null,
  low,
  kernel_heap,
  kernel_area,
  drivers_image,
  other_teams_area,
  unmapped,
  runs_into_unmapped,
  read_only
};

struct BadRange {
  const char* name;
  Place place;
  bool refused_for_reading;  // a read-only page is fine to read from
};

// Every copy runs on a thread of the client team "app"; the kernel's side
// of it is a block of the kernel heap.
class UserMemoryCopies : public SimTest, public ::testing::WithParamInterface<BadRange> {
 protected:
  void SetUp() override
  {
    SimTest::SetUp();
    load(machine({card(0x10DE, 0x0110, 1, 0)}));
    app_.emplace(kernel(), devices(), "app");
    other_.emplace(kernel(), devices(), "other");
    kernel_side_ = static_cast<uint8_t*>(kernel().heap().allocate(128, false, sim::kKernelTeam));
  }

  void TearDown() override
  {
    kernel().heap().release(kernel_side_);
    if (kernel_block_ != nullptr)
      kernel().heap().release(kernel_block_);
    if (kernel_area_ >= 0)
      kernel().areas().remove(kernel_area_);
    other_.reset();
    app_.reset();
    SimTest::TearDown();
  }

  // Runs fn on a thread of the team "app".
  void in_app(const std::function<void()>& fn) { app_->spawn("client", fn).join(); }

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
      case Place::kernel_area:
        return area_of(sim::kKernelTeam, B_ANY_KERNEL_ADDRESS);
      case Place::drivers_image:
        return static_cast<uint8_t*>(devices().debug_address("current_settings"));
      case Place::other_teams_area:
        return area_of(other_->id(), B_ANY_ADDRESS);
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

  uint8_t* area_of(team_id team, uint32_t address_spec)
  {
    void* address = nullptr;
    kernel_area_ = kernel().areas().create("someone else's", &address, address_spec, kPage, B_FULL_LOCK,
                                           B_READ_AREA | B_WRITE_AREA, team);
    EXPECT_GE(kernel_area_, 0);
    std::memset(address, kUntouched, kPage);
    return static_cast<uint8_t*>(address) + 100;
  }

  // The bytes of the range that can be read, to see that nothing changed.
  std::vector<uint8_t> readable_bytes(Place place, const uint8_t* range)
  {
    switch (place) {
      case Place::kernel_heap:
      case Place::kernel_area:
      case Place::drivers_image:
      case Place::other_teams_area:
      case Place::read_only:
        return std::vector<uint8_t>(range, range + 64);
      case Place::runs_into_unmapped:
        return std::vector<uint8_t>(range, range + 32);
      default:
        return {};
    }
  }

  HostPages pages_{2};
  std::optional<sim::UserTeam> app_;
  std::optional<sim::UserTeam> other_;
  uint8_t* kernel_side_ = nullptr;  // the driver's buffer
  uint8_t* kernel_block_ = nullptr;
  area_id kernel_area_ = -1;
};

TEST_P(UserMemoryCopies, RefuseTheRangeAndWriteNothing)
{
  auto user_memcpy = kcall<MemcpyCall>("user_memcpy");
  auto user_strlcpy = kcall<StrlcpyCall>("user_strlcpy");

  uint8_t* range = range_at(GetParam().place);
  std::vector<uint8_t> before = readable_bytes(GetParam().place, range);
  uint8_t* kernel_buffer = kernel_side_;
  uint8_t* source = kernel_side_ + 64;
  std::memset(kernel_buffer, kUntouched, 64);
  std::memset(source, 0x5A, 63);
  source[63] = 0;  // also the text of the string copy

  status_t from = B_OK, to = B_OK;
  platform_ssize_t string = 0;
  in_app([&] {
    from = user_memcpy(kernel_buffer, range, 64);
    to = user_memcpy(range, source, 64);
    string = user_strlcpy(reinterpret_cast<char*>(range), reinterpret_cast<const char*>(source), 64);
  });

  EXPECT_EQ(from, GetParam().refused_for_reading ? B_BAD_ADDRESS : B_OK);
  EXPECT_EQ(to, B_BAD_ADDRESS);
  EXPECT_EQ(string, B_BAD_ADDRESS);
  if (GetParam().refused_for_reading) {
    EXPECT_EQ(std::vector<uint8_t>(kernel_buffer, kernel_buffer + 64), std::vector<uint8_t>(64, kUntouched))
        << "a refused read wrote the kernel's buffer";
  }
  EXPECT_EQ(readable_bytes(GetParam().place, range), before) << "a refused copy wrote the range";
}

INSTANTIATE_TEST_SUITE_P(Ranges, UserMemoryCopies,
                         ::testing::Values(BadRange{"Null", Place::null, true},
                                           BadRange{"Low", Place::low, true},
                                           BadRange{"KernelHeap", Place::kernel_heap, true},
                                           BadRange{"KernelArea", Place::kernel_area, true},
                                           BadRange{"TheDriversImage", Place::drivers_image, true},
                                           BadRange{"AnotherTeamsArea", Place::other_teams_area, true},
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
  auto user_memcpy = kcall<MemcpyCall>("user_memcpy");
  auto* kernel_side = static_cast<uint8_t*>(kernel().heap().allocate(8, true, sim::kKernelTeam));

  std::vector<uint8_t> client = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(user_memcpy(kernel_side, client.data(), 8), B_OK);
  EXPECT_EQ(std::vector<uint8_t>(kernel_side, kernel_side + 8), client);

  const uint8_t reply[3] = {9, 9, 9};
  std::memcpy(kernel_side, reply, 3);
  EXPECT_EQ(user_memcpy(client.data() + 2, kernel_side, 3), B_OK);
  EXPECT_EQ(client, (std::vector<uint8_t>{1, 2, 9, 9, 9, 6, 7, 8}));
  kernel().heap().release(kernel_side);
}

// A copy between two places of the kernel's own has no user side: a client
// that names kernel memory as its buffer gets nothing of it.
TEST_F(UserMemory, ACopyWithinTheKernelIsRefused)
{
  auto user_memcpy = kcall<MemcpyCall>("user_memcpy");
  auto* a = static_cast<uint8_t*>(kernel().heap().allocate(8, true, sim::kKernelTeam));
  auto* b = static_cast<uint8_t*>(kernel().heap().allocate(8, false, sim::kKernelTeam));
  std::memset(b, 0x77, 8);
  EXPECT_EQ(user_memcpy(a, b, 8), B_BAD_ADDRESS);
  EXPECT_EQ(std::vector<uint8_t>(a, a + 8), std::vector<uint8_t>(8, 0));
  kernel().heap().release(a);
  kernel().heap().release(b);
}

// A team's own area is its user memory; the same area is no user memory of
// another team's thread.
TEST_F(UserMemory, AnAreaIsUserMemoryOfItsOwnTeamOnly)
{
  auto user_memcpy = kcall<MemcpyCall>("user_memcpy");
  sim::UserTeam app(kernel(), devices(), "app");
  sim::UserTeam other(kernel(), devices(), "other");
  void* address = nullptr;
  area_id area = kernel().areas().create("app's", &address, B_ANY_ADDRESS, kPage, B_FULL_LOCK,
                                         B_READ_AREA | B_WRITE_AREA, app.id());
  ASSERT_GE(area, 0);
  auto* word = static_cast<uint32_t*>(kernel().heap().allocate(4, false, sim::kKernelTeam));
  *word = 0x11223344;

  status_t by_other = B_OK, by_app = B_ERROR;
  other.spawn("other", [&] { by_other = user_memcpy(address, word, sizeof(*word)); }).join();
  EXPECT_EQ(by_other, B_BAD_ADDRESS);
  EXPECT_EQ(*static_cast<uint32_t*>(address), 0u);
  app.spawn("app", [&] { by_app = user_memcpy(address, word, sizeof(*word)); }).join();
  EXPECT_EQ(by_app, B_OK);
  EXPECT_EQ(*static_cast<uint32_t*>(address), 0x11223344u);
  kernel().heap().release(word);
}

struct StringCase {
  const char* name;
  const char* text;
  size_t size;
  const char* written;  // what the buffer holds, bytes past it keep kUntouched
};

class StringCopy : public UserMemory, public ::testing::WithParamInterface<StringCase> {};

// strlcpy's answer: the length of the whole text, however much was written.
TEST_P(StringCopy, WritesTheTextAndItsNulAndNothingPastThem)
{
  auto user_strlcpy = kcall<StrlcpyCall>("user_strlcpy");
  size_t length = std::strlen(GetParam().text);
  auto* text = static_cast<char*>(kernel().heap().allocate(length + 1, false, sim::kKernelTeam));
  std::memcpy(text, GetParam().text, length + 1);
  std::vector<uint8_t> buffer(32, kUntouched);
  EXPECT_EQ(user_strlcpy(reinterpret_cast<char*>(buffer.data()), text, GetParam().size),
            static_cast<platform_ssize_t>(length));

  std::vector<uint8_t> expected(32, kUntouched);
  std::memcpy(expected.data(), GetParam().written, std::strlen(GetParam().written) + 1);
  EXPECT_EQ(buffer, expected);
  kernel().heap().release(text);
}

INSTANTIATE_TEST_SUITE_P(Texts, StringCopy,
                         ::testing::Values(StringCase{"Fits", "zelk.accelerant", 32, "zelk.accelerant"},
                                           StringCase{"ExactlyFits", "0123456", 8, "0123456"},
                                           StringCase{"CutToSize", "zelk.accelerant", 5, "zelk"},
                                           StringCase{"Empty", "", 32, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no room at all nothing is written, and the answer is still the
// text's length, as strlcpy gives it.
TEST_F(UserMemory, AStringCopyWithoutRoomWritesNothing)
{
  auto user_strlcpy = kcall<StrlcpyCall>("user_strlcpy");
  auto* text = static_cast<char*>(kernel().heap().allocate(5, false, sim::kKernelTeam));
  std::memcpy(text, "text", 5);
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(user_strlcpy(buffer, text, 0), 4);
  EXPECT_EQ(std::string(buffer, 4), "xxxx");
  kernel().heap().release(text);
}

// A text of the client's read into the kernel: the whole length is
// answered, the kernel's buffer gets what fits.
TEST_F(UserMemory, AClientsTextIsReadIntoTheKernel)
{
  auto user_strlcpy = kcall<StrlcpyCall>("user_strlcpy");
  auto* into = static_cast<char*>(kernel().heap().allocate(8, true, sim::kKernelTeam));
  std::string client = "a client's name";
  EXPECT_EQ(user_strlcpy(into, client.c_str(), 8), static_cast<platform_ssize_t>(client.size()));
  EXPECT_EQ(std::string(into), "a clien");
  kernel().heap().release(into);
}

}  // namespace
}  // namespace zelk_test
