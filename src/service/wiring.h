#pragma once
// The second half of start-up: transport, discovery responder, battery client,
// router, poll timer, the exclusion report and the long-running tasks.
#include <memory>

#include "model/configs.h"
#include "model/lifecycle.h"

namespace duz {

// Never returns: the calling thread stays parked for the life of the process.
[[noreturn]] void runWired(std::shared_ptr<Configs> configs, std::shared_ptr<Lifecycle> lifecycle);

}  // namespace duz
