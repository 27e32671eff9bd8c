// A test add-on around the driver's own benaphore code, so that threads can
// contend for it in the simulator without a card.

#include "driver/driver.h"

static benaphore test_lock;

EXPORT status_t benaphore_test_init(void)
{
  test_lock.lock_count = 0;
  test_lock.lock_sem = create_sem(0, "test benaphore");
  return test_lock.lock_sem < 0 ? test_lock.lock_sem : B_OK;
}

EXPORT sem_id benaphore_test_sem(void) { return test_lock.lock_sem; }
EXPORT void benaphore_test_lock(void) { benaphore_lock(&test_lock); }
EXPORT void benaphore_test_unlock(void) { benaphore_unlock(&test_lock); }
EXPORT void benaphore_test_uninit(void) { delete_sem(test_lock.lock_sem); }
