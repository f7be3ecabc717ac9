/* Pause points for race tests: the calling thread arms one on a lock
 * object; at its next pthread_mutex_lock or pthread_rwlock_wrlock of that
 * object it stops, before taking it, until the test resumes it. Only the
 * arming thread stops; the point is free again once that thread goes on. */
#ifndef AW_TESTS_LOCK_PAUSE_H
#define AW_TESTS_LOCK_PAUSE_H

namespace awtest {

/* Arms a point for the calling thread; its id, or -1 when all are taken. */
int pause_before_lock(const void *lock);

/* Waits (at most 10 s, so a test that misses its point fails instead of
 * hanging) until the armed thread stopped there; false if it did not. */
bool wait_paused(int id);

/* Lets the stopped thread go on, or disarms a point never reached. */
void resume(int id);

}  // namespace awtest

#endif
