#include "byte_ring.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vostel {

namespace {

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

std::size_t to_limit(std::int64_t size) {
    return size < 0 ? unlimited : static_cast<std::size_t>(size);
}

std::size_t checked_capacity(std::int64_t capacity) {
    if (capacity < 1) {
        throw std::invalid_argument("capacity must be at least 1");
    }
    return static_cast<std::size_t>(capacity);
}

}  // namespace

ByteRing::ByteRing(std::int64_t capacity)
    : capacity_(checked_capacity(capacity)), buffer_(new std::uint8_t[capacity_]()) {}

std::size_t ByteRing::write(const std::uint8_t* data, std::size_t length) {
    if (length == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> side(write_side_);
    std::size_t offset = 0;
    while (offset < length) {
        std::size_t space;
        {
            std::unique_lock<std::mutex> lock(state_);
            room_ready_.wait(lock, [this] { return available_ < capacity_ || eof_; });
            space = capacity_ - available_;
        }
        if (space == 0) {
            break;  // closed while full: the rest is dropped
        }
        // The free region is the writer's alone until the count below says
        // otherwise, so the copy runs without the state lock.
        const std::size_t chunk = std::min(space, length - offset);
        const std::size_t first = std::min(chunk, capacity_ - write_pos_);
        std::memcpy(buffer_.get() + write_pos_, data + offset, first);
        std::memcpy(buffer_.get(), data + offset + first, chunk - first);
        write_pos_ = (write_pos_ + chunk) % capacity_;
        offset += chunk;
        {
            std::lock_guard<std::mutex> lock(state_);
            available_ += chunk;
        }
        data_ready_.notify_one();
    }
    return length;
}

std::size_t ByteRing::wait_for_data() {
    std::unique_lock<std::mutex> lock(state_);
    data_ready_.wait(lock, [this] { return available_ > 0 || eof_; });
    return available_;
}

void ByteRing::consumed(std::size_t count) {
    read_pos_ = (read_pos_ + count) % capacity_;
    {
        std::lock_guard<std::mutex> lock(state_);
        available_ -= count;
    }
    room_ready_.notify_one();
}

template <typename Sink>
std::size_t ByteRing::take(std::size_t limit, Sink&& sink) {
    std::size_t total = 0;
    if (limit == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> side(read_side_);
    while (total < limit) {
        std::size_t buffered;
        if (total == 0) {
            buffered = wait_for_data();
        } else {
            std::lock_guard<std::mutex> lock(state_);
            buffered = available_;
        }
        if (buffered == 0) {
            break;  // end of data, or something is gathered and the ring is empty
        }
        const std::size_t count = std::min(buffered, limit - total);
        const std::size_t first = std::min(count, capacity_ - read_pos_);
        sink(buffer_.get() + read_pos_, first);
        sink(buffer_.get(), count - first);
        consumed(count);
        total += count;
    }
    return total;
}

void ByteRing::read(std::int64_t size, std::vector<std::uint8_t>& out) {
    out.clear();
    take(to_limit(size), [&out](const std::uint8_t* piece, std::size_t n) {
        out.insert(out.end(), piece, piece + n);
    });
}

std::size_t ByteRing::readinto(std::uint8_t* dst, std::size_t n) {
    std::size_t placed = 0;
    return take(n, [dst, &placed](const std::uint8_t* piece, std::size_t count) {
        std::memcpy(dst + placed, piece, count);
        placed += count;
    });
}

void ByteRing::readline(std::int64_t limit, std::vector<std::uint8_t>& out) {
    out.clear();
    const std::size_t max_length = to_limit(limit);
    if (max_length == 0) {
        return;
    }
    std::lock_guard<std::mutex> side(read_side_);
    for (;;) {
        const std::size_t buffered = wait_for_data();
        if (buffered == 0) {
            return;  // end of data
        }
        const std::size_t window = std::min(buffered, max_length - out.size());
        const std::size_t first = std::min(window, capacity_ - read_pos_);
        const std::uint8_t* start = buffer_.get() + read_pos_;
        std::size_t count = window;
        bool line_end = false;
        if (const void* hit = std::memchr(start, '\n', first)) {
            count = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - start) + 1;
            line_end = true;
        } else if (const void* wrapped = std::memchr(buffer_.get(), '\n', window - first)) {
            count = first + static_cast<std::size_t>(static_cast<const std::uint8_t*>(wrapped) -
                                                     buffer_.get()) + 1;
            line_end = true;
        }
        const std::size_t head = std::min(count, first);
        out.insert(out.end(), start, start + head);
        out.insert(out.end(), buffer_.get(), buffer_.get() + (count - head));
        consumed(count);
        if (line_end || out.size() >= max_length) {
            return;
        }
    }
}

void ByteRing::close() {
    {
        std::lock_guard<std::mutex> lock(state_);
        eof_ = true;
    }
    data_ready_.notify_all();
    room_ready_.notify_all();
}

void ByteRing::flush() {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(state_);
        wake = available_ > 0 || eof_;
    }
    if (wake) {
        data_ready_.notify_all();
    }
}

std::size_t ByteRing::available() const {
    std::lock_guard<std::mutex> lock(state_);
    return available_;
}

bool ByteRing::eof() const {
    std::lock_guard<std::mutex> lock(state_);
    return eof_;
}

}  // namespace vostel
