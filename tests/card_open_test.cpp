// Opening and freeing a card from a user team: what the first open builds,
// what later opens and frees do, and what the last free leaves behind.

#include "card_fixture.h"

namespace zelk_test {
namespace {

TEST_F(CardTest, FirstOpenFillsTheCardsIdentityInTheBlock)
{
  start_cards({card(0x10DE, 0x0110, 1, 0)});
  int fd = open_card("graphics/10DE_0110_010000");
  ASSERT_GE(fd, 0);
  shared_block* si = clone_block("10DE_0110_010000");
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(si->card_vendor, 0x10DE);
  EXPECT_EQ(team().close(fd), B_OK);
}

}  // namespace
}  // namespace zelk_test
