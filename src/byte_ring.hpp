// Bounded blocking byte pipe between one writing and one reading thread.
//
// Plain C++17, no Python: the binding releases the interpreter lock around
// every call that may wait or copy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vostel {

class ByteRing {
public:
    using Clock = std::chrono::steady_clock;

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

    // The same four calls with a deadline, for a caller that must do other
    // work now and then while it waits: each gives up waiting once deadline
    // has passed and returns false then.
    //
    // write_until stores data from offset on and advances offset past what it
    // stored, so a call that gave up can be repeated with the same offset;
    // true means all is stored (or dropped, once closed), as write.
    bool write_until(const std::uint8_t* data, std::size_t length, std::size_t& offset,
                     Clock::time_point deadline);

    // A reading call that gives up has taken nothing: read and readinto wait
    // only while they have nothing, and a line gathered so far is held back
    // in front of the unread bytes, where the next reading call finds it.
    bool read_until(std::int64_t size, std::vector<std::uint8_t>& out, Clock::time_point deadline);
    bool readinto_until(std::uint8_t* dst, std::size_t n, std::size_t& count,
                        Clock::time_point deadline);
    bool readline_until(std::int64_t limit, std::vector<std::uint8_t>& out,
                        Clock::time_point deadline);

    // The same without any wait, for a caller that would rather keep a lock
    // of its own than give it up for a call that needs no wait: each returns
    // false where the waiting call would wait, or while another thread is
    // inside the same side. try_write stores what fits from offset on, as
    // write_until; try_read and try_readinto take what is buffered, as read
    // and readinto, or nothing when they return false.
    bool try_write(const std::uint8_t* data, std::size_t length, std::size_t& offset);
    bool try_read(std::int64_t size, std::vector<std::uint8_t>& out);
    bool try_readinto(std::uint8_t* dst, std::size_t n, std::size_t& count);

    // Marks end of data and releases both sides; buffered bytes stay readable.
    void close();

    // Wakes a waiting reader when bytes or the end of data are there.
    void flush();

    std::size_t capacity() const noexcept { return capacity_; }

    // Snapshots for tests; positions are only meaningful while both sides rest.
    // available() counts the ring's bytes, not held ones.
    std::size_t available() const;
    bool eof() const;
    std::size_t read_pos() const noexcept { return read_pos_; }
    std::size_t write_pos() const noexcept { return write_pos_; }

private:
    using Deadline = std::optional<Clock::time_point>;
    // A deadline that has always passed: the call neither waits nor contends
    // for its side.
    static constexpr Clock::time_point no_wait = Clock::time_point::min();

    // Takes the side lock for a call with this deadline; not owned when the
    // call may not wait and another thread holds it.
    static std::unique_lock<std::mutex> enter(std::mutex& side, const Deadline& deadline);

    bool store(const std::uint8_t* data, std::size_t length, std::size_t& offset,
               const Deadline& deadline);

    // The count taken, or nothing when the deadline passed first.
    template <typename Sink>
    std::optional<std::size_t> take(std::size_t limit, const Deadline& deadline, Sink&& sink);

    bool gather_line(std::int64_t limit, std::vector<std::uint8_t>& out, const Deadline& deadline);

    // Waits until the ring has room or is closed; returns the free count (0
    // means closed and full), or nothing when the deadline passed first.
    std::optional<std::size_t> wait_for_room(const Deadline& deadline);
    // Waits until bytes are buffered or the ring is closed; returns the count
    // buffered (0 means closed and drained), or nothing when the deadline
    // passed first.
    std::optional<std::size_t> wait_for_data(const Deadline& deadline);
    void consumed(std::size_t count);

    const std::size_t capacity_;
    const std::unique_ptr<std::uint8_t[]> buffer_;

    // Each side is owned by one thread; the side locks only keep misuse by a
    // second thread from corrupting memory.
    std::mutex write_side_;
    std::mutex read_side_;
    std::size_t write_pos_ = 0;  // writer's only
    std::size_t read_pos_ = 0;   // reader's only
    // Reader's only: bytes taken by a line read that gave up waiting, to be
    // read before the ring's own.
    std::vector<std::uint8_t> held_;

    mutable std::mutex state_;
    std::condition_variable data_ready_;
    std::condition_variable room_ready_;
    std::size_t available_ = 0;
    bool eof_ = false;
};

}  // namespace vostel
