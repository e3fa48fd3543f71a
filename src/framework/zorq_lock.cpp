/*
 * Wraps a default, non-recursive pthread mutex whose holder must unlock before locking again.
 */
#include "zorq_lock.h"

LockMutex::LockMutex() { pthread_mutex_init(&mutex_, nullptr); }
LockMutex::~LockMutex() { pthread_mutex_destroy(&mutex_); }
void LockMutex::Lock() { pthread_mutex_lock(&mutex_); }
void LockMutex::Unlock() { pthread_mutex_unlock(&mutex_); }
