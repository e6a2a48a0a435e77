// The worker seals its sandbox before anything else of it runs (linux/sandbox_seal.h): a
// constructor, so not even the runtime's own start-up comes first. A seal that cannot be
// set ends the worker with WORKER_EXIT_ARGS, as any set-up step that fails.
#include "common/wjob.h"
#include "linux/sandbox_seal.h"

namespace {

__attribute__((constructor(101))) void seal_first() {
    if (!sandbox_seal())
        _exit(WORKER_EXIT_ARGS);
}

} // namespace
