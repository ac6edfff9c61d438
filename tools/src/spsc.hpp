// spsc.hpp: a fixed-size ring for one producer thread and one consumer thread, without locks or
// allocation after construction: how grainhost play passes control commands to the audio callback
// and recorded samples from it to the file writer.
//
// The producer owns `tail_`, the consumer `head_`; each publishes its position with a release
// store and reads the other's with an acquire load, so the records between them are complete when
// seen. Positions run freely (wrapping at 2^64) and are masked into the power-of-two storage.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ghtool {

template <typename T>
class SpscRing {
public:
    // Room for at least `capacity` records (rounded up to a power of two).
    explicit SpscRing(size_t capacity) {
        size_t n = 1;
        while (n < capacity)
            n <<= 1;
        mask_ = n - 1;
        data_ = std::make_unique<T[]>(n);
    }
    SpscRing(const SpscRing &) = delete;
    SpscRing &operator=(const SpscRing &) = delete;

    size_t capacity() const { return mask_ + 1; }

    // Producer: false (nothing written) when the ring has no room for the record.
    bool push(const T &v) { return push_all(&v, 1); }
    // Producer: all n records, or none (false) when they do not fit.
    bool push_all(const T *v, size_t n) {
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        const uint64_t head = head_.load(std::memory_order_acquire);
        if (capacity() - static_cast<size_t>(tail - head) < n)
            return false;
        for (size_t i = 0; i < n; ++i)
            data_[static_cast<size_t>(tail + i) & mask_] = v[i];
        tail_.store(tail + n, std::memory_order_release);
        return true;
    }

    // Consumer: the next record, false when the ring is empty.
    bool pop(T &v) { return pop_some(&v, 1) == 1; }
    // Consumer: up to `max` records, returns how many.
    size_t pop_some(T *v, size_t max) {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        const uint64_t tail = tail_.load(std::memory_order_acquire);
        const size_t n = std::min(max, static_cast<size_t>(tail - head));
        for (size_t i = 0; i < n; ++i)
            v[i] = data_[static_cast<size_t>(head + i) & mask_];
        head_.store(head + n, std::memory_order_release);
        return n;
    }

    // Either side: records waiting (exact for the consumer, a lower bound for the producer).
    size_t size() const {
        return static_cast<size_t>(tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire));
    }

private:
    std::unique_ptr<T[]> data_;
    size_t mask_ = 0;
    alignas(64) std::atomic<uint64_t> head_{0}; // consumer position
    alignas(64) std::atomic<uint64_t> tail_{0}; // producer position
};

} // namespace ghtool
