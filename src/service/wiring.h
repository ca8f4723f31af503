#pragma once
// The second half of start-up: transport, discovery responder, battery client,
// router, poll timer, the exclusion report and the long-running tasks.
#include <memory>

#include "model/configs.h"
#include "model/lifecycle.h"
#include "service/stop_signals.h"

namespace duz {

// Runs the service until SIGTERM or SIGINT, meanwhile telling systemd that
// it is alive while the polling task and the router make progress; then
// stops every task, ends the broker and battery connections and returns the
// exit status.
int runWired(std::shared_ptr<Configs> configs, std::shared_ptr<Lifecycle> lifecycle, const StopSignals& signals);

}  // namespace duz
