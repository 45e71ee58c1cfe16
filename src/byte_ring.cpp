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

// Sinks for take: each is handed the pieces in stream order.
auto append_to(std::vector<std::uint8_t>& out) {
    return [&out](const std::uint8_t* piece, std::size_t n) {
        out.insert(out.end(), piece, piece + n);
    };
}

auto place_at(std::uint8_t* dst) {
    return [dst](const std::uint8_t* piece, std::size_t n) mutable {
        std::memcpy(dst, piece, n);
        dst += n;
    };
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
    std::size_t offset = 0;
    store(data, length, offset, std::nullopt);
    return length;
}

bool ByteRing::write_until(const std::uint8_t* data, std::size_t length, std::size_t& offset,
                           Clock::time_point deadline) {
    return store(data, length, offset, deadline);
}

bool ByteRing::try_write(const std::uint8_t* data, std::size_t length, std::size_t& offset) {
    return store(data, length, offset, no_wait);
}

std::unique_lock<std::mutex> ByteRing::enter(std::mutex& side, const Deadline& deadline) {
    if (deadline && *deadline == no_wait) {
        return std::unique_lock<std::mutex>(side, std::try_to_lock);
    }
    return std::unique_lock<std::mutex>(side);
}

bool ByteRing::store(const std::uint8_t* data, std::size_t length, std::size_t& offset,
                     const Deadline& deadline) {
    if (offset >= length) {
        return true;
    }
    const std::unique_lock<std::mutex> side = enter(write_side_, deadline);
    if (!side.owns_lock()) {
        return false;
    }
    while (offset < length) {
        const std::optional<std::size_t> space = wait_for_room(deadline);
        if (!space) {
            return false;
        }
        if (*space == 0) {
            break;  // closed while full: the rest is dropped
        }
        // The free region is the writer's alone until the count below says
        // otherwise, so the copy runs without the state lock.
        const std::size_t chunk = std::min(*space, length - offset);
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
    return true;
}

std::optional<std::size_t> ByteRing::wait_for_room(const Deadline& deadline) {
    std::unique_lock<std::mutex> lock(state_);
    const auto ready = [this] { return available_ < capacity_ || eof_; };
    if (!deadline) {
        room_ready_.wait(lock, ready);
    } else if (*deadline == no_wait ? !ready() : !room_ready_.wait_until(lock, *deadline, ready)) {
        return std::nullopt;
    }
    return capacity_ - available_;
}

std::optional<std::size_t> ByteRing::wait_for_data(const Deadline& deadline) {
    std::unique_lock<std::mutex> lock(state_);
    const auto ready = [this] { return available_ > 0 || eof_; };
    if (!deadline) {
        data_ready_.wait(lock, ready);
    } else if (*deadline == no_wait ? !ready() : !data_ready_.wait_until(lock, *deadline, ready)) {
        return std::nullopt;
    }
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
std::optional<std::size_t> ByteRing::take(std::size_t limit, const Deadline& deadline,
                                          Sink&& sink) {
    if (limit == 0) {
        return 0;
    }
    const std::unique_lock<std::mutex> side = enter(read_side_, deadline);
    if (!side.owns_lock()) {
        return std::nullopt;
    }
    std::size_t total = 0;
    if (!held_.empty()) {
        total = std::min(limit, held_.size());
        sink(held_.data(), total);
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(total));
    }
    while (total < limit) {
        std::size_t buffered;
        if (total == 0) {
            const std::optional<std::size_t> waited = wait_for_data(deadline);
            if (!waited) {
                return std::nullopt;  // gave up having taken nothing
            }
            buffered = *waited;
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
    take(to_limit(size), std::nullopt, append_to(out));
}

bool ByteRing::read_until(std::int64_t size, std::vector<std::uint8_t>& out,
                          Clock::time_point deadline) {
    out.clear();
    return take(to_limit(size), deadline, append_to(out)).has_value();
}

bool ByteRing::try_read(std::int64_t size, std::vector<std::uint8_t>& out) {
    out.clear();
    return take(to_limit(size), no_wait, append_to(out)).has_value();
}

bool ByteRing::try_readinto(std::uint8_t* dst, std::size_t n, std::size_t& count) {
    const std::optional<std::size_t> taken = take(n, no_wait, place_at(dst));
    count = taken.value_or(0);
    return taken.has_value();
}

std::size_t ByteRing::readinto(std::uint8_t* dst, std::size_t n) {
    return take(n, std::nullopt, place_at(dst)).value_or(0);
}

bool ByteRing::readinto_until(std::uint8_t* dst, std::size_t n, std::size_t& count,
                              Clock::time_point deadline) {
    const std::optional<std::size_t> taken = take(n, deadline, place_at(dst));
    count = taken.value_or(0);
    return taken.has_value();
}

void ByteRing::readline(std::int64_t limit, std::vector<std::uint8_t>& out) {
    gather_line(limit, out, std::nullopt);
}

bool ByteRing::readline_until(std::int64_t limit, std::vector<std::uint8_t>& out,
                              Clock::time_point deadline) {
    return gather_line(limit, out, deadline);
}

bool ByteRing::gather_line(std::int64_t limit, std::vector<std::uint8_t>& out,
                           const Deadline& deadline) {
    out.clear();
    const std::size_t max_length = to_limit(limit);
    if (max_length == 0) {
        return true;
    }
    std::lock_guard<std::mutex> side(read_side_);
    if (!held_.empty()) {
        const std::size_t window = std::min(held_.size(), max_length);
        const void* feed = std::memchr(held_.data(), '\n', window);
        const std::size_t count =
            feed ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(feed) - held_.data()) + 1
                 : window;
        const auto split = held_.begin() + static_cast<std::ptrdiff_t>(count);
        out.assign(held_.begin(), split);
        held_.erase(held_.begin(), split);
        if (feed || out.size() >= max_length) {
            return true;
        }
    }
    for (;;) {
        const std::optional<std::size_t> waited = wait_for_data(deadline);
        if (!waited) {
            // The line so far has left the ring already: hold it back rather
            // than drop it. Every held byte was moved to out above.
            held_.swap(out);
            return false;
        }
        const std::size_t buffered = *waited;
        if (buffered == 0) {
            return true;  // end of data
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
            return true;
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
