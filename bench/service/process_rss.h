#pragma once
// Resident memory of the running `duzezoridu` executable, polling battery-sim
// and publishing to mosquitto, sampled over a bounded run.
namespace duz::bench {

struct ProcessRssOptions {
    int seconds = 60;
    int sampleEvery = 10;   // seconds between samples
    int pollFrequency = 1;  // the shortest poll period
};

// Prints the figures; returns the process exit status (0 when all went well).
int runProcessRss(const ProcessRssOptions& options);

}  // namespace duz::bench
