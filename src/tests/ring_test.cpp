// ByteRing tests without Python; run under ThreadSanitizer by run_tsan.sh.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../byte_ring.hpp"

using vostel::ByteRing;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

#define CHECK(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) {                                                                \
            throw Failure(std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " + \
                          #cond);                                                     \
        }                                                                             \
    } while (0)

std::vector<std::pair<const char*, std::function<void()>>>& registry() {
    static std::vector<std::pair<const char*, std::function<void()>>> tests;
    return tests;
}

struct Register {
    Register(const char* name, std::function<void()> body) {
        registry().emplace_back(name, std::move(body));
    }
};

#define TEST(name)                                   \
    void name();                                     \
    const Register register_##name(#name, name);     \
    void name()

// A thread that a test must see finish in bounded time. A thread that is
// still blocked when the bound runs out cannot be joined, so the whole run
// stops there.
template <typename T>
T finish(std::future<T>& pending, const char* what) {
    if (pending.wait_for(20s) != std::future_status::ready) {
        std::fprintf(stderr, "FAIL: %s did not finish\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    return pending.get();
}

template <typename F>
auto start(F body) {
    return std::async(std::launch::async, std::move(body));
}

// Declared after a test's threads: a failed check unwinds through it and
// releases them before their futures wait for them.
struct CloseOnExit {
    ByteRing& ring;
    ~CloseOnExit() { ring.close(); }
};

// Gives a started thread time to reach its wait; the tests hold either way.
void let_block() { std::this_thread::sleep_for(50ms); }

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

std::size_t put(ByteRing& ring, const Bytes& data) { return ring.write(data.data(), data.size()); }

Bytes get(ByteRing& ring, std::int64_t size) {
    Bytes out;
    ring.read(size, out);
    return out;
}

Bytes line(ByteRing& ring, std::int64_t limit = -1) {
    Bytes out;
    ring.readline(limit, out);
    return out;
}

// A deadline close enough that the streams below give up waiting often.
ByteRing::Clock::time_point soon() { return ByteRing::Clock::now() + 50us; }

ByteRing::Clock::time_point after(std::chrono::milliseconds wait) {
    return ByteRing::Clock::now() + wait;
}

// Byte at stream position pos: shifts catch offsets small and large.
std::uint8_t pattern(std::uint64_t pos) {
    return static_cast<std::uint8_t>(pos ^ (pos >> 8) ^ (pos >> 17) ^ (pos * 7 >> 24));
}

std::uint64_t env_mib(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value ? std::strtoull(value, nullptr, 10) : fallback;
}

// One writer, one reader, every byte checked; the reader cycles through all
// read operations with sizes that never line up with the ring. With
// deadlines, both sides give up waiting again and again; the reader then
// moves on to the next operation, so a line held back is taken by any of them.
void stream(std::size_t capacity, std::uint64_t total, bool deadlines = false) {
    ByteRing ring(static_cast<std::int64_t>(capacity));
    auto writer = start([&ring, total, deadlines] {
        const std::size_t sizes[] = {1, 7, 333, 999, 1000, 1001, 4095, 4097, 12289};
        Bytes chunk;
        std::uint64_t pos = 0;
        for (std::size_t i = 0; pos < total; ++i) {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(sizes[i % std::size(sizes)], total - pos));
            chunk.resize(n);
            for (std::size_t k = 0; k < n; ++k) {
                chunk[k] = pattern(pos + k);
            }
            if (deadlines) {
                // As the binding does: a try under its lock, then waits with deadlines.
                std::size_t offset = 0;
                while (!ring.try_write(chunk.data(), n, offset) &&
                       !ring.write_until(chunk.data(), n, offset, soon())) {
                }
                if (offset != n) {
                    return false;
                }
            } else if (ring.write(chunk.data(), n) != n) {
                return false;
            }
            pos += n;
        }
        ring.close();
        return true;
    });
    const CloseOnExit closing{ring};

    const std::int64_t sizes[] = {1, 13, 500, 1001, -1, 4096, 7777};
    Bytes piece;
    Bytes into(9000);
    std::uint64_t pos = 0;
    for (std::size_t i = 0;; ++i) {
        std::size_t got = 0;
        const std::uint8_t* data;
        bool is_line = false;
        bool done = true;
        const std::int64_t size = sizes[i % std::size(sizes)];
        const std::size_t into_size = size < 0 ? into.size() : static_cast<std::size_t>(size);
        switch (i % 4) {
            case 0:
            case 1:
                if (deadlines) {
                    done = ring.try_read(size, piece) || ring.read_until(size, piece, soon());
                } else {
                    ring.read(size, piece);
                }
                got = piece.size();
                data = piece.data();
                CHECK(size < 0 || got <= static_cast<std::size_t>(size));
                break;
            case 2:
                if (deadlines) {
                    done = ring.try_readinto(into.data(), into_size, got) ||
                           ring.readinto_until(into.data(), into_size, got, soon());
                } else {
                    got = ring.readinto(into.data(), into_size);
                }
                data = into.data();
                break;
            default:
                if (deadlines) {
                    done = ring.readline_until(size, piece, soon());
                } else {
                    ring.readline(size, piece);
                }
                got = piece.size();
                data = piece.data();
                is_line = true;
                break;
        }
        if (!done) {
            CHECK(got == 0);
            continue;
        }
        if (got == 0) {
            break;
        }
        for (std::size_t k = 0; k < got; ++k) {
            if (data[k] != pattern(pos + k)) {
                throw Failure("byte " + std::to_string(pos + k) + " differs");
            }
        }
        if (is_line) {
            // Nothing past the first line feed, and a short line only at the end.
            const void* feed = std::memchr(data, '\n', got);
            CHECK(feed == nullptr || feed == data + got - 1);
            CHECK(feed != nullptr || got == static_cast<std::size_t>(size) || pos + got == total);
        }
        pos += got;
    }
    CHECK(pos == total);
    CHECK(finish(writer, "writer"));
    CHECK(get(ring, -1).empty());
}

TEST(stream_through_4096_byte_ring) { stream(4096, env_mib("RING_TEST_MIB", 192) << 20); }

TEST(stream_through_1000_byte_ring) { stream(1000, env_mib("RING_TEST_MIB", 192) << 19); }

TEST(stream_through_1_byte_ring) { stream(1, 1 << 16); }

TEST(stream_with_deadlines_through_1000_byte_ring) {
    stream(1000, env_mib("RING_TEST_MIB", 192) << 16, true);
}

TEST(stream_with_deadlines_through_1_byte_ring) { stream(1, 1 << 14, true); }

TEST(capacity_below_one_is_refused) {
    for (std::int64_t capacity : {0, -1}) {
        bool refused = false;
        try {
            ByteRing ring(capacity);
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        CHECK(refused);
    }
}

TEST(empty_calls_return_at_once) {
    ByteRing ring(8);
    CHECK(get(ring, 0).empty());
    CHECK(ring.write(nullptr, 0) == 0);
    CHECK(ring.readinto(nullptr, 0) == 0);
    CHECK(line(ring, 0).empty());
    ring.flush();
    CHECK(ring.available() == 0);
}

TEST(short_reads_do_not_wait) {
    ByteRing ring(64);
    put(ring, text("abcd"));
    CHECK(get(ring, 10) == text("abcd"));
    put(ring, Bytes(30, 'x'));
    CHECK(get(ring, 10).size() == 10);
    CHECK(ring.available() == 20);
    std::uint8_t into[4] = {0, 0, 0, 9};
    put(ring, text("xyz"));
    CHECK(get(ring, 20).size() == 20);
    CHECK(ring.readinto(into, 4) == 3);
    CHECK(std::memcmp(into, "xyz\x09", 4) == 0);
}

TEST(wrap_exactly_at_end_leaves_positions_at_zero) {
    ByteRing ring(8);
    put(ring, text("abcde"));
    CHECK(get(ring, 5) == text("abcde"));
    put(ring, text("fgh"));
    CHECK(ring.write_pos() == 0);
    CHECK(get(ring, -1) == text("fgh"));
    CHECK(ring.read_pos() == 0);
    put(ring, text("12345"));
    CHECK(get(ring, 3) == text("123"));
    put(ring, text("678901"));  // crosses the end
    CHECK(ring.write_pos() == 3);
    CHECK(ring.available() == 8);
    CHECK(get(ring, -1) == text("45678901"));
    CHECK(ring.read_pos() == 3);
}

TEST(readline_across_wrap_then_rest_at_close) {
    ByteRing ring(8);
    put(ring, text("abcde"));
    CHECK(get(ring, 5) == text("abcde"));
    put(ring, text("fg\nhi"));  // 'hi' wraps to the start
    CHECK(line(ring) == text("fg\n"));
    auto rest = start([&ring] { return line(ring); });
    const CloseOnExit closing{ring};
    let_block();
    CHECK(rest.wait_for(0s) == std::future_status::timeout);  // open: waits for more
    ring.close();
    CHECK(finish(rest, "readline") == text("hi"));
    CHECK(line(ring).empty());
}

TEST(readline_finds_line_feed_past_the_wrap) {
    ByteRing ring(8);
    put(ring, text("abcdef"));
    CHECK(get(ring, 6) == text("abcdef"));
    put(ring, text("xyzw\nq"));  // the line feed lies after the wrap
    ring.close();
    CHECK(line(ring) == text("xyzw\n"));
    CHECK(line(ring) == text("q"));
}

TEST(readline_stops_at_limit) {
    ByteRing ring(8);
    put(ring, text("abcdef"));
    CHECK(get(ring, 5) == text("abcde"));
    put(ring, text("gh\n"));
    CHECK(line(ring, 3) == text("fgh"));
    CHECK(line(ring, 3) == text("\n"));
}

TEST(readline_gathers_across_writes) {
    ByteRing ring(4);
    auto reader = start([&ring] { return line(ring); });
    put(ring, text("abcdefgh\nrest"));
    CHECK(finish(reader, "readline") == text("abcdefgh\n"));
    CHECK(get(ring, -1) == text("rest"));
}

TEST(blocked_writer_released_by_read) {
    ByteRing ring(8);
    CHECK(put(ring, text("01234567")) == 8);
    auto writer = start([&ring] { return put(ring, text("89")); });
    const CloseOnExit closing{ring};
    let_block();
    CHECK(writer.wait_for(0s) == std::future_status::timeout);
    CHECK(get(ring, 3) == text("012"));
    CHECK(finish(writer, "writer") == 2);
    CHECK(get(ring, -1) == text("3456789"));
}

TEST(blocked_reader_released_by_close) {
    ByteRing ring(8);
    auto reader = start([&ring] { return get(ring, -1); });
    let_block();
    ring.close();
    CHECK(finish(reader, "reader").empty());
    CHECK(get(ring, 5).empty());
}

TEST(blocked_reader_released_by_write) {
    ByteRing ring(8);
    auto reader = start([&ring] { return get(ring, -1); });
    let_block();
    put(ring, text("abc"));
    CHECK(finish(reader, "reader") == text("abc"));
}

TEST(close_releases_blocked_writer_and_keeps_ring_readable) {
    ByteRing ring(8);
    put(ring, text("01234"));
    auto writer = start([&ring] { return put(ring, text("56789abcdef")); });
    let_block();
    ring.close();
    CHECK(finish(writer, "writer") == 11);  // full length, rest dropped
    CHECK(get(ring, -1) == text("01234567"));
    CHECK(get(ring, -1).empty());
}

TEST(close_races_blocked_reader_and_writer) {
    for (int round = 0; round < 200; ++round) {
        ByteRing full(4);
        ByteRing empty(4);
        put(full, text("abcd"));
        auto writer = start([&full] { return put(full, text("efgh")); });
        auto reader = start([&empty] { return get(empty, 3); });
        auto closer = start([&full, &empty] {
            full.close();
            empty.close();
            return true;
        });
        finish(closer, "closer");
        CHECK(finish(writer, "writer") == 4);
        CHECK(finish(reader, "reader").empty());
        CHECK(get(full, -1) == text("abcd"));
    }
}

TEST(write_after_close_stores_what_fits) {
    ByteRing ring(4);
    ring.close();
    CHECK(put(ring, text("abcdef")) == 6);
    CHECK(get(ring, -1) == text("abcd"));
    CHECK(get(ring, -1).empty());
}

TEST(closed_ring_gives_buffered_bytes_first) {
    ByteRing ring(8);
    put(ring, text("hello"));
    ring.close();
    ring.close();
    CHECK(get(ring, -1) == text("hello"));
    CHECK(get(ring, 1).empty());
    CHECK(line(ring).empty());
}

TEST(reads_that_give_up_take_nothing) {
    ByteRing ring(8);
    Bytes out = text("stale");
    CHECK(!ring.read_until(-1, out, after(20ms)));
    CHECK(out.empty());
    std::uint8_t into[4] = {9, 9, 9, 9};
    std::size_t count = 7;
    CHECK(!ring.readinto_until(into, 4, count, after(20ms)));
    CHECK(count == 0 && into[0] == 9);
    out = text("stale");
    CHECK(!ring.readline_until(-1, out, after(20ms)));
    CHECK(out.empty());
    put(ring, text("ab\nc"));
    CHECK(ring.readline_until(-1, out, after(20ms)) && out == text("ab\n"));
    CHECK(ring.read_until(-1, out, after(20ms)) && out == text("c"));
}

TEST(write_that_gives_up_keeps_what_it_stored) {
    ByteRing ring(8);
    put(ring, text("0123"));
    const Bytes data = text("abcdefghij");
    std::size_t offset = 0;
    CHECK(!ring.write_until(data.data(), data.size(), offset, after(20ms)));
    CHECK(offset == 4);
    CHECK(get(ring, 6) == text("0123ab"));
    CHECK(ring.write_until(data.data(), data.size(), offset, after(20ms)));
    CHECK(offset == data.size());
    CHECK(get(ring, -1) == text("cdefghij"));
}

TEST(tries_take_what_is_there_without_waiting) {
    ByteRing ring(8);
    Bytes out = text("stale");
    CHECK(!ring.try_read(-1, out) && out.empty());
    const Bytes data = text("abcdefghij");
    std::size_t offset = 0;
    CHECK(!ring.try_write(data.data(), data.size(), offset) && offset == 8);
    std::uint8_t into[3] = {};
    std::size_t count = 0;
    CHECK(ring.try_readinto(into, 3, count) && count == 3);
    CHECK(std::memcmp(into, "abc", 3) == 0);
    CHECK(ring.try_write(data.data(), data.size(), offset) && offset == data.size());
    CHECK(ring.try_read(-1, out) && out == text("defghij"));
    ring.close();
    CHECK(ring.try_read(-1, out) && out.empty());  // end of data
}

TEST(try_read_leaves_a_read_side_another_thread_waits_in) {
    ByteRing ring(4);
    auto reader = start([&ring] { return get(ring, 2); });
    const CloseOnExit closing{ring};
    let_block();
    Bytes out;
    std::uint8_t into[2] = {};
    std::size_t count = 7;
    CHECK(!ring.try_read(-1, out) && out.empty());
    CHECK(!ring.try_readinto(into, 2, count) && count == 0);
    put(ring, text("xy"));
    CHECK(finish(reader, "reader") == text("xy"));
}

TEST(try_write_leaves_a_write_side_another_thread_waits_in) {
    ByteRing ring(2);
    auto writer = start([&ring] { return put(ring, text("abc")); });
    const CloseOnExit closing{ring};
    let_block();
    const Bytes more = text("z");
    std::size_t offset = 0;
    CHECK(!ring.try_write(more.data(), more.size(), offset) && offset == 0);
    CHECK(get(ring, 2) == text("ab"));
    CHECK(finish(writer, "writer") == 3);
    CHECK(get(ring, -1) == text("c"));
}

TEST(line_that_gives_up_is_held_for_the_next_read) {
    ByteRing ring(8);
    put(ring, text("abcd"));
    Bytes out;
    CHECK(!ring.readline_until(-1, out, after(20ms)));
    CHECK(out.empty() && ring.available() == 0);
    CHECK(line(ring, 2) == text("ab"));  // held bytes obey a smaller limit
    put(ring, text("ef\ngh"));
    CHECK(line(ring) == text("cdef\n"));
    CHECK(!ring.readline_until(-1, out, after(20ms)));  // holds "gh"
    CHECK(get(ring, 1) == text("g"));
    std::uint8_t into[4] = {0, 0, 0, 0};
    put(ring, text("ij"));
    CHECK(ring.readinto(into, 4) == 3);  // held "h", then the ring's "ij"
    CHECK(std::memcmp(into, "hij", 3) == 0);
    put(ring, text("kl"));
    CHECK(!ring.readline_until(-1, out, after(20ms)));  // holds "kl"
    ring.close();
    CHECK(line(ring) == text("kl"));
    CHECK(line(ring).empty());
}

// A timed wait must still wake as soon as its condition holds, long before
// its deadline; the one-hour deadline makes a lost wake-up fail the bound.
TEST(timed_waits_wake_on_write_read_and_close) {
    const auto hour = std::chrono::duration_cast<std::chrono::milliseconds>(1h);
    {
        ByteRing ring(8);
        auto reader = start([&ring, hour] {
            Bytes out;
            return ring.read_until(-1, out, after(hour)) ? out : text("gave up");
        });
        const CloseOnExit closing{ring};
        let_block();
        put(ring, text("abc"));
        CHECK(finish(reader, "reader") == text("abc"));
    }
    {
        ByteRing ring(4);
        put(ring, text("0123"));
        auto writer = start([&ring, hour] {
            const Bytes data = text("45");
            std::size_t offset = 0;
            return ring.write_until(data.data(), data.size(), offset, after(hour)) ? offset : 0;
        });
        const CloseOnExit closing{ring};
        let_block();
        CHECK(get(ring, 2) == text("01"));
        CHECK(finish(writer, "writer") == 2);
        CHECK(get(ring, -1) == text("2345"));
    }
    {
        ByteRing ring(8);
        put(ring, text("ab"));
        auto reader = start([&ring, hour] {
            Bytes out;
            return ring.readline_until(-1, out, after(hour)) ? out : text("gave up");
        });
        let_block();
        ring.close();
        CHECK(finish(reader, "readline") == text("ab"));
    }
}

}  // namespace

int main() {
    int passed = 0;
    int failed = 0;
    for (const auto& [name, body] : registry()) {
        const auto begun = std::chrono::steady_clock::now();
        // Each test runs on its own thread so that one that hangs ends the
        // run instead of stalling it.
        auto outcome = start([&body]() -> std::string {
            try {
                body();
                return {};
            } catch (const std::exception& error) {
                return error.what();
            }
        });
        if (outcome.wait_for(120s) != std::future_status::ready) {
            std::printf("FAIL %s: did not finish\n", name);
            std::fflush(stdout);
            std::_Exit(1);
        }
        const std::string error = outcome.get();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begun;
        if (error.empty()) {
            ++passed;
            std::printf("ok   %s (%.2f s)\n", name, took.count());
        } else {
            ++failed;
            std::printf("FAIL %s: %s\n", name, error.c_str());
        }
        std::fflush(stdout);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
