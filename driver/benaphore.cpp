// The benaphore: a semaphore and an atomic counter. Uncontended, lock and
// unlock cost one atomic addition each and make no semaphore call; the
// semaphore is touched only when a second thread arrives while it is held.
// It is not recursive.

#include "driver.h"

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
