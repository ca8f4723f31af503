#pragma once
// What a long-running task is doing, for telling a hang from slow work: a
// task is either idle (waiting for its next tick or queue item, healthy
// however long) or busy with a step it announced together with the longest
// time that step may legitimately take. It is stalled once a step overruns
// its bound.
#include <chrono>
#include <mutex>
#include <string>

namespace duz {

class TaskProgress {
public:
    using Clock = std::chrono::steady_clock;

    explicit TaskProgress(std::string task) : task_(std::move(task)) {}
    TaskProgress(const TaskProgress&) = delete;
    TaskProgress& operator=(const TaskProgress&) = delete;

    const std::string& task() const { return task_; }

    // Waiting for work.
    void idle() {
        std::lock_guard lock(mu_);
        busy_ = false;
    }

    // Starting a step that ends within `bound`.
    void step(const char* what, Clock::duration bound) {
        const auto now = Clock::now();
        std::lock_guard lock(mu_);
        busy_ = true;
        what_ = what;
        started_ = now;
        deadline_ = now + bound;
    }

    struct Stall {
        bool stalled = false;
        std::string step;             // the step that overran
        Clock::duration running{};    // how long it has been running
    };

    Stall check(Clock::time_point now = Clock::now()) const {
        std::lock_guard lock(mu_);
        if (!busy_ || now <= deadline_) return {};
        return {true, what_, now - started_};
    }

private:
    const std::string task_;
    mutable std::mutex mu_;
    bool busy_ = false;
    const char* what_ = "";
    Clock::time_point started_{};
    Clock::time_point deadline_{};
};

}  // namespace duz
