// A card closed again, by its last free or by a first open that failed, as
// a debugger sees it: the card's record is as before its first open (no
// open counted, no shared block, no registers), and the next first open
// builds the card from the start.

#include <string>
#include <vector>

#include "card_fixture.h"
#include "driver/driver.h"
#include "sim/kernel/status_names.h"

namespace zelk_test {
namespace {

const std::string kPath = "graphics/10DE_0110_010000";
const std::string kKey = "10DE_0110_010000";

sim::PciDeviceDesc with_interrupt() { return card(0x10DE, 0x0110, 1, 0); }
sim::PciDeviceDesc without_interrupt()
{
  sim::PciDeviceDesc d = with_interrupt();
  d.interrupt_pin = 0;
  return d;
}

class ClosedCard : public CardTest {
 protected:
  // The fields of the card's record that say whether it is open, as text.
  std::vector<std::string> record_fields()
  {
    card_info& c = (*driver_global<driver_data*>("pd"))->cards[0];
    return {
        "open_count " + std::to_string(c.open_count),
        "shared_area_id " + std::to_string(c.shared_area_id),
        std::string("shared ") + (c.shared == nullptr ? "null" : "set"),
        std::string("reg_base ") + (c.reg_base == nullptr ? "null" : "set"),
    };
  }
  static std::vector<std::string> closed_record(area_id shared_area_id = -1)
  {
    return {"open_count 0", "shared_area_id " + std::to_string(shared_area_id), "shared null",
            "reg_base null"};
  }
};

TEST_F(ClosedCard, TheLastFreeLeavesTheRecordAsBeforeTheFirstOpen)
{
  for (auto described : {with_interrupt, without_interrupt}) {
    start_cards({described()});
    EXPECT_EQ(record_fields(), closed_record());
    int fd = open_card(kPath);
    ASSERT_GE(fd, 0);
    EXPECT_NE(record_fields(), closed_record());
    EXPECT_EQ(team().close(fd), B_OK);
    EXPECT_EQ(record_fields(), closed_record());
  }
}

struct FailedOpen {
  std::string name;
  const char* call;
  int nth;  // counted from the open
  bool shared_block_refused;
};

class FailedFirstOpen : public ClosedCard, public ::testing::WithParamInterface<FailedOpen> {};

// A first open refused at any step leaves the record as before it, and the
// next open builds the card from the start.
TEST_P(FailedFirstOpen, LeavesTheRecordAsBefore)
{
  start_cards({with_interrupt()});
  kernel().inject().fail_nth(GetParam().call, GetParam().nth, B_NO_MEMORY);
  EXPECT_EQ(open_card(kPath), B_NO_MEMORY);
  // A refused shared block leaves its status in the id.
  EXPECT_EQ(record_fields(), closed_record(GetParam().shared_block_refused ? B_NO_MEMORY : -1));
  int fd = open_card(kPath);
  ASSERT_GE(fd, 0);
  shared_block* block = static_cast<shared_block*>(kernel_area(kKey + " shared")->address);
  EXPECT_EQ(block->irq_installed, 1) << "the card opened again without its interrupt";
  EXPECT_EQ(team().close(fd), B_OK);
  EXPECT_EQ(record_fields(), closed_record());
}

INSTANTIATE_TEST_SUITE_P(, FailedFirstOpen,
                         ::testing::Values(FailedOpen{"SharedBlock", "create_area", 1, true},
                                           FailedOpen{"DmaBuffer", "create_area", 2, false},
                                           FailedOpen{"MemoryMap", "get_memory_map", 1, false},
                                           FailedOpen{"Registers", "map_physical_memory", 2, false},
                                           FailedOpen{"LegacyBios", "map_physical_memory", 3, false}),
                         [](const ::testing::TestParamInfo<FailedOpen>& info) { return info.param.name; });

}  // namespace
}  // namespace zelk_test
