/*
 * Turns the command line into a running service: parse the options, build the lifecycle and
 * configuration, set up logging from that configuration, then hand over to runWired. Every failure
 * before runWired returns status 2; fatalStop prints the error text to standard output and a fixed
 * message to standard error. The order matters: logging needs the loaded configuration, and the
 * stop signals come last, just before other threads exist.
 */
#include "service/entry.h"

#include <cstdio>
#include <iostream>

#include "model/configs.h"
#include "model/lifecycle.h"
#include "service/wiring.h"
#include "service/options.h"
#include "service/stop_signals.h"
#include "base/log.h"
#include "utils/setup.h"

namespace duz {
namespace {

constexpr int kFatalStatus = 2;

int fatalStop(const Error& err, const char* message) {
    // The error's text goes to standard output, the stop's message to standard error.
    std::fputs(err.text.c_str(), stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message);
    return kFatalStatus;
}

}  // namespace

int runService(const std::vector<std::string>& args) {
    ParsedOptions parsed = parseOptions(args);
    if (parsed.usage) {
        if (!parsed.problem.empty()) std::fprintf(stderr, "%s\n", parsed.problem.c_str());
        std::fputs(usageText("duzezoridu").c_str(), stderr);
        return kFatalStatus;
    }
    const Options& opts = parsed.options;
    // Only a non-empty -c value is echoed; the default "./" is used without a line.
    if (opts.workDirGiven) {
        std::printf("Work dir  %s\n", opts.workDir.c_str());
        std::fflush(stdout);
    }

    auto lifecycle = NewAppLifecycle();
    auto created = NewConfigs(opts.workDir);
    if (!created.ok()) return fatalStop(*created.error, "Can't copy config file.");
    std::shared_ptr<Configs> configs = created.value;
    if (auto err = configs->LoadFromFile()) return fatalStop(*err, "Can't load config file.");

    SetupLog(configs->LogFile, configs->LogLevel, configs->LogFormat);
    log::info("--------------Starting duzezoridu----------------");
    log::info("Work directory : {}", configs->WorkDir);
    // Runs after logging is set up, so anything it logs goes to the configured log.
    configs->RemoveSaveLeftovers();
    // Before any other thread exists, so that every thread blocks them.
    const StopSignals signals;
    return runWired(configs, lifecycle, signals);
}

}  // namespace duz
