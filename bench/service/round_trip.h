#pragma once
// Round trip of "cmd.app.get_state" through a real mosquitto broker against
// the `duzezoridu` executable, beside a bare libmosquitto echo client on the same
// broker, with and without "resp_to" in the request.
namespace duz::bench {

struct RoundTripOptions {
    int requests = 1000;      // measured requests per target and mode
    int warmup = 100;         // unmeasured requests per target and mode first
    int pollFrequency = 30;   // the service's "poll_frequency" meanwhile
    bool brokerNoDelay = true; // mosquitto with "set_tcp_nodelay true" (its default is false)
    // QoS of the requester's publication and subscriptions. The service and
    // the echo publish and subscribe with QoS 1 either way. At 1 the
    // requester's own PUBACKs stall its next request behind Nagle's algorithm
    // (a client without TCP_NODELAY) until the broker's delayed ACK, for both targets alike.
    int requestQos = 0;
};

// Prints the figures; returns the process exit status (0 when all went well).
int runRoundTrips(const RoundTripOptions& options);

}  // namespace duz::bench
