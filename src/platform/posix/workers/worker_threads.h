// Inside the workers only: starting the pool's threads.
#pragma once

#include "platform/posix/workers/worker_pool.h"

// Starts the workers if none run, with every signal blocked.
void pool_start_workers() REQUIRES(the_pool.lock);
