// The benaphore: a semaphore and an atomic counter. Uncontended, lock and
// unlock cost one atomic addition each and make no semaphore call; the
// semaphore is touched only when a second thread arrives while it is held.
// It is not recursive.

#include "driver.h"

// acquire_sem's status is not examined: the semaphore lives from
// init_driver to uninit_driver, longer than any caller, and a wait without
// B_CAN_INTERRUPT or a timeout ends only when the holder releases it.
void benaphore_lock(benaphore* lock)
{
  if (atomic_add(&lock->lock_count, 1) > 0)
    acquire_sem(lock->lock_sem);
}

void benaphore_unlock(benaphore* lock)
{
  if (atomic_add(&lock->lock_count, -1) > 1)
    release_sem(lock->lock_sem);
}
