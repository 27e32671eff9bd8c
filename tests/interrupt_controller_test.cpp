#include "trap_fixture.h"
namespace zelk_test { namespace { TEST_F(TrappedCard, Placeholder) { start_cards(); } } }
