// Python binding of ByteRing. Every wait runs without the interpreter lock;
// Python objects are touched only while holding it. A read or write that
// finds bytes or room at once copies them keeping the lock: a copy of a ring's
// worth costs less than handing the lock to another thread and winning it
// back, which on a busy interpreter is a switch interval.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "byte_ring.hpp"

namespace nb = nanobind;
using vostel::ByteRing;

namespace {

// Holds an exported buffer for as long as the copy runs: while exported, the
// owner cannot resize or free the memory, even with the interpreter lock
// released.
class ExportedBuffer {
public:
    ExportedBuffer(nb::handle source, int flags) {
        if (PyObject_GetBuffer(source.ptr(), &view_, flags) != 0) {
            throw nb::python_error();
        }
    }
    ~ExportedBuffer() { PyBuffer_Release(&view_); }
    ExportedBuffer(const ExportedBuffer&) = delete;
    ExportedBuffer& operator=(const ExportedBuffer&) = delete;

    std::uint8_t* data() const { return static_cast<std::uint8_t*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

ExportedBuffer writable_buffer(nb::handle target) {
    try {
        return ExportedBuffer(target, PyBUF_WRITABLE);
    } catch (nb::python_error&) {
        throw nb::type_error(
            ("readinto() argument must be read-write bytes-like object, not " +
             std::string(Py_TYPE(target.ptr())->tp_name))
                .c_str());
    }
}

nb::bytes to_bytes(const std::vector<std::uint8_t>& data) {
    return nb::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// Python runs signal handlers only on the main thread, and only once it is
// back in the interpreter: a wait there is cut into slices of this length
// with the handlers run in between, so Ctrl-C ends a stalled read within
// about this time. Short enough to feel immediate, long enough to cost
// nothing measurable.
constexpr std::chrono::milliseconds signal_check_interval{100};

// Identity of the thread that runs signal handlers; a fork from another
// thread makes that thread the child's main thread.
std::atomic<unsigned long> main_thread_ident{0};

bool runs_signal_handlers() {
    return PyThread_get_thread_ident() == main_thread_ident.load(std::memory_order_relaxed) &&
           PyInterpreterState_Get() == PyInterpreterState_Main();
}

// Runs attempt(deadline) without the interpreter lock until it reports that
// it is done, or until timeout (seconds; none: no limit) has passed; returns
// false then. On the main thread each attempt gets one slice and the signal
// handlers run between attempts: an exception from one ends the wait and is
// raised. Any other thread makes one attempt that waits as long as it may.
template <typename Attempt, typename Plain>
bool wait_for(Attempt attempt, Plain plain, std::optional<double> timeout) {
    std::optional<ByteRing::Clock::time_point> deadline;
    if (timeout) {
        deadline = ByteRing::Clock::now() +
                   std::chrono::duration_cast<ByteRing::Clock::duration>(
                       std::chrono::duration<double>(*timeout));
    }
    if (!runs_signal_handlers()) {
        nb::gil_scoped_release unlocked;
        if (deadline) {
            return attempt(*deadline);
        }
        plain();
        return true;
    }
    for (;;) {
        auto slice_end = ByteRing::Clock::now() + signal_check_interval;
        const bool last = deadline && *deadline <= slice_end;
        if (last) {
            slice_end = *deadline;
        }
        {
            nb::gil_scoped_release unlocked;
            if (attempt(slice_end)) {
                return true;
            }
        }
        if (PyErr_CheckSignals() != 0) {
            throw nb::python_error();
        }
        if (last) {
            return false;
        }
    }
}

// A time-out in seconds as the ring's calls take it: none waits for ever; a
// negative or NaN one is refused before anything is taken.
std::optional<double> checked_timeout(std::optional<double> timeout) {
    if (timeout && !(*timeout >= 0.0)) {
        throw nb::value_error("timeout must be a non-negative number of seconds");
    }
    // Beyond a year is for ever: the clock arithmetic must not overflow.
    if (timeout && *timeout > 365.0 * 24 * 3600) {
        return std::nullopt;
    }
    return timeout;
}

[[noreturn]] void raise_timeout(const char* what) {
    PyErr_SetString(PyExc_TimeoutError, what);
    throw nb::python_error();
}

}  // namespace

NB_MODULE(_native, m) {
    // A daemon thread still blocked in a read at exit keeps its ring alive;
    // that is expected, not a reference leak worth reporting.
    nb::set_leak_warnings(false);

    main_thread_ident = nb::cast<unsigned long>(
        nb::module_::import_("threading").attr("main_thread")().attr("ident"));
    nb::module_::import_("os").attr("register_at_fork")(
        nb::arg("after_in_child") = nb::cpp_function(
            [] { main_thread_ident = PyThread_get_thread_ident(); }));

    // Interrupted by a signal handler's exception, a write keeps what it has
    // stored already, and a read has taken nothing: a line read keeps the
    // part it gathered in front of the unread bytes.
    nb::class_<ByteRing>(m, "ByteRing",
                         "Bounded blocking byte ring between one writer and one reader.")
        .def(nb::init<std::int64_t>(), nb::arg("capacity") = ByteRing::default_capacity)
        // A write that gives up at its time-out keeps what it stored and says how much.
        .def(
            "write",
            [](ByteRing& ring, nb::handle data, std::optional<double> timeout) {
                timeout = checked_timeout(timeout);
                const ExportedBuffer source(data, PyBUF_SIMPLE);
                std::size_t offset = 0;
                if (!ring.try_write(source.data(), source.size(), offset) &&
                    !wait_for(
                        [&](auto deadline) {
                            return ring.write_until(source.data(), source.size(), offset,
                                                    deadline);
                        },
                        [&] { ring.write(source.data() + offset, source.size() - offset); },
                        timeout)) {
                    return offset;
                }
                return source.size();
            },
            nb::arg("data"), nb::kw_only(), nb::arg("timeout") = nb::none(),
            "Store all of data (any contiguous buffer); returns its length in bytes, or with a "
            "timeout the count stored before it ran out.")
        // A reading call that gives up at its time-out raises TimeoutError having
        // taken nothing.
        .def(
            "read",
            [](ByteRing& ring, std::int64_t size, std::optional<double> timeout) {
                timeout = checked_timeout(timeout);
                std::vector<std::uint8_t> data;
                if (!ring.try_read(size, data) &&
                    !wait_for([&](auto deadline) { return ring.read_until(size, data, deadline); },
                              [&] { ring.read(size, data); }, timeout)) {
                    raise_timeout("read timed out");
                }
                return to_bytes(data);
            },
            nb::arg("size") = -1, nb::kw_only(), nb::arg("timeout") = nb::none(),
            "Up to size bytes (all buffered when negative); empty at end of data.")
        .def(
            "readinto",
            [](ByteRing& ring, nb::handle target, std::optional<double> timeout) {
                timeout = checked_timeout(timeout);
                const ExportedBuffer destination = writable_buffer(target);
                std::size_t count = 0;
                if (!ring.try_readinto(destination.data(), destination.size(), count) &&
                    !wait_for(
                        [&](auto deadline) {
                            return ring.readinto_until(destination.data(), destination.size(),
                                                       count, deadline);
                        },
                        [&] { count = ring.readinto(destination.data(), destination.size()); },
                        timeout)) {
                    raise_timeout("readinto timed out");
                }
                return count;
            },
            nb::arg("target"), nb::kw_only(), nb::arg("timeout") = nb::none(),
            "Read as read(len(target)) into the start of target; returns the count.")
        .def(
            "readline",
            [](ByteRing& ring, std::int64_t limit, std::optional<double> timeout) {
                timeout = checked_timeout(timeout);
                std::vector<std::uint8_t> line;
                if (!wait_for(
                        [&](auto deadline) { return ring.readline_until(limit, line, deadline); },
                        [&] { ring.readline(limit, line); }, timeout)) {
                    raise_timeout("readline timed out");
                }
                return to_bytes(line);
            },
            nb::arg("limit") = -1, nb::kw_only(), nb::arg("timeout") = nb::none(),
            "One line, ending with its line feed when one was read.")
        // Neither waits: each holds the state lock only as briefly as the calls above do.
        .def("close", &ByteRing::close,
             "Mark the end of data and release a waiting reader and writer.")
        .def("flush", &ByteRing::flush,
             "Wake a waiting reader when bytes or the end of data are there.");
}
