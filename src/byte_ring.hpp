// Bounded blocking byte pipe between one writing and one reading thread.
//
// Plain C++17, no Python: the binding releases the interpreter lock around
// every call that may wait or copy.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vostel {

class ByteRing {
public:
    static constexpr std::int64_t default_capacity = 65536;

    // Throws std::invalid_argument when capacity < 1.
    explicit ByteRing(std::int64_t capacity = default_capacity);

    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;

    // Stores all of data, waiting for room while the ring is full and open.
    // Once closed, stores what fits and drops the rest. Returns length.
    std::size_t write(const std::uint8_t* data, std::size_t length);

    // Up to size bytes (everything buffered when size < 0) into out, which is
    // replaced. Waits only while it has nothing and the ring is empty and
    // open; empty out means end of data (or size == 0).
    void read(std::int64_t size, std::vector<std::uint8_t>& out);

    // As read(n), placed at dst. Returns the count.
    std::size_t readinto(std::uint8_t* dst, std::size_t n);

    // One line into out: stops after '\n', at end of data or at limit bytes
    // (no limit when limit < 0). Waits while the ring is empty and open.
    void readline(std::int64_t limit, std::vector<std::uint8_t>& out);

    // Marks end of data and releases both sides; buffered bytes stay readable.
    void close();

    // Wakes a waiting reader when bytes or the end of data are there.
    void flush();

    std::size_t capacity() const noexcept { return capacity_; }

    // Snapshots for tests; positions are only meaningful while both sides rest.
    std::size_t available() const;
    bool eof() const;
    std::size_t read_pos() const noexcept { return read_pos_; }
    std::size_t write_pos() const noexcept { return write_pos_; }

private:
    template <typename Sink>
    std::size_t take(std::size_t limit, Sink&& sink);

    // Waits until bytes are buffered or the ring is closed; returns the count
    // buffered (0 means closed and drained).
    std::size_t wait_for_data();
    void consumed(std::size_t count);

    const std::size_t capacity_;
    const std::unique_ptr<std::uint8_t[]> buffer_;

    // Each side is owned by one thread; the side locks only keep misuse by a
    // second thread from corrupting memory.
    std::mutex write_side_;
    std::mutex read_side_;
    std::size_t write_pos_ = 0;  // writer's only
    std::size_t read_pos_ = 0;   // reader's only

    mutable std::mutex state_;
    std::condition_variable data_ready_;
    std::condition_variable room_ready_;
    std::size_t available_ = 0;
    bool eof_ = false;
};

}  // namespace vostel
