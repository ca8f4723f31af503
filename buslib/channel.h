#pragma once
// A bounded queue for hand-offs between tasks. Capacity 0 makes it a
// rendezvous: a put completes only when a taker has taken the item.
// put() blocks, putFor() gives up after a time (the item is then not queued),
// tryPut() never waits and reports whether the item was accepted.
// close() ends the queue for good: waiting puts give up, later puts are
// refused, and takers get the items still queued, then an empty T at once.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace duz {

template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    std::size_t capacity() const { return capacity_; }

    void put(T item) { (void)putUntil(std::move(item), std::nullopt); }

    template <class Rep, class Period>
    bool putFor(T item, std::chrono::duration<Rep, Period> timeout) {
        return putUntil(std::move(item), std::chrono::steady_clock::now() + timeout);
    }

    // Without waiting: accepted when there is room, or, for a rendezvous, when
    // a taker is already waiting for an item.
    bool tryPut(T item) {
        std::unique_lock lock(mu_);
        if (closed_) return false;
        if (capacity_ == 0) {
            if (waitingTakers_ <= items_.size()) return false;
        } else if (items_.size() >= capacity_) {
            return false;
        }
        items_.push_back({nextTicket_++, std::move(item)});
        notEmpty_.notify_one();
        return true;
    }

    // An empty T once the queue is closed and drained.
    T take() {
        std::unique_lock lock(mu_);
        ++waitingTakers_;
        notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
        --waitingTakers_;
        if (items_.empty()) return T{};
        return popLocked();
    }

    // Nothing when the time is up, or at once when the queue is closed and drained.
    template <class Rep, class Period>
    std::optional<T> takeFor(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mu_);
        ++waitingTakers_;
        bool got = notEmpty_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
        --waitingTakers_;
        if (!got || items_.empty()) return std::nullopt;
        return popLocked();
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        notEmpty_.notify_all();
        changed_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

private:
    struct Slot {
        std::uint64_t ticket;
        T item;
    };

    T popLocked() {
        Slot slot = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return std::move(slot.item);
    }

    bool putUntil(T item, std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(mu_);
        if (closed_) return false;
        auto wait = [&](auto pred) {
            if (!deadline) {
                changed_.wait(lock, pred);
                return true;
            }
            return changed_.wait_until(lock, *deadline, pred);
        };
        if (capacity_ > 0) {
            if (!wait([&] { return items_.size() < capacity_ || closed_; }) || closed_) return false;
            items_.push_back({nextTicket_++, std::move(item)});
            notEmpty_.notify_one();
            return true;
        }
        std::uint64_t ticket = nextTicket_++;
        items_.push_back({ticket, std::move(item)});
        notEmpty_.notify_one();
        if (wait([&] { return isTaken(ticket) || closed_; }) && !closed_) return true;
        // Timed out or closed: withdraw the item unless a taker got it meanwhile.
        for (auto it = items_.begin(); it != items_.end(); ++it)
            if (it->ticket == ticket) {
                items_.erase(it);
                return false;
            }
        return true;
    }

    bool isTaken(std::uint64_t ticket) const {
        for (const auto& s : items_)
            if (s.ticket == ticket) return false;
        return true;
    }

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notEmpty_;
    std::condition_variable changed_;
    std::deque<Slot> items_;
    std::uint64_t nextTicket_ = 0;
    std::size_t waitingTakers_ = 0;
    bool closed_ = false;
};

}  // namespace duz
