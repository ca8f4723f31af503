#pragma once
// The service's broker link as a whole: how a polling pass's reports reach a
// subscriber, what the service costs per pass beside the broker, its threads
// and its wake-ups while idle.
namespace duz::bench {

struct LinkOptions {
    int seconds = 30;  // measured polling time per broker setting (poll_frequency 1)
    int idleSeconds = 10;
};

// Prints the figures; returns the process exit status (0 when all went well).
int runLink(const LinkOptions& options);

}  // namespace duz::bench
