// Python binding of ByteRing. Every wait runs without the interpreter lock;
// Python objects are touched only while holding it. A read or write that
// finds bytes or room at once copies them keeping the lock: a copy of a ring's
// worth costs less than handing the lock to another thread and winning it
// back, which on a busy interpreter is a switch interval.
#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
// it is done. On the main thread each attempt gets one slice and the signal
// handlers run between attempts: an exception from one ends the wait and is
// raised. Any other thread makes one attempt that waits as long as it must.
template <typename Attempt, typename Plain>
void wait_for(Attempt attempt, Plain plain) {
    if (!runs_signal_handlers()) {
        nb::gil_scoped_release unlocked;
        plain();
        return;
    }
    for (;;) {
        {
            nb::gil_scoped_release unlocked;
            if (attempt(ByteRing::Clock::now() + signal_check_interval)) {
                return;
            }
        }
        if (PyErr_CheckSignals() != 0) {
            throw nb::python_error();
        }
    }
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
        .def(
            "write",
            [](ByteRing& ring, nb::handle data) {
                const ExportedBuffer source(data, PyBUF_SIMPLE);
                std::size_t offset = 0;
                if (!ring.try_write(source.data(), source.size(), offset)) {
                    wait_for(
                        [&](auto deadline) {
                            return ring.write_until(source.data(), source.size(), offset,
                                                    deadline);
                        },
                        [&] { ring.write(source.data() + offset, source.size() - offset); });
                }
                return source.size();
            },
            "Store all of data (any contiguous buffer); returns its length in bytes.")
        .def(
            "read",
            [](ByteRing& ring, std::int64_t size) {
                std::vector<std::uint8_t> data;
                if (!ring.try_read(size, data)) {
                    wait_for([&](auto deadline) { return ring.read_until(size, data, deadline); },
                             [&] { ring.read(size, data); });
                }
                return to_bytes(data);
            },
            "Up to size bytes (all buffered when negative); empty at end of data.")
        .def(
            "readinto",
            [](ByteRing& ring, nb::handle target) {
                const ExportedBuffer destination = writable_buffer(target);
                std::size_t count = 0;
                if (!ring.try_readinto(destination.data(), destination.size(), count)) {
                    wait_for(
                        [&](auto deadline) {
                            return ring.readinto_until(destination.data(), destination.size(),
                                                       count, deadline);
                        },
                        [&] { count = ring.readinto(destination.data(), destination.size()); });
                }
                return count;
            },
            "Read as read(len(target)) into the start of target; returns the count.")
        .def(
            "readline",
            [](ByteRing& ring, std::int64_t limit) {
                std::vector<std::uint8_t> line;
                wait_for([&](auto deadline) { return ring.readline_until(limit, line, deadline); },
                         [&] { ring.readline(limit, line); });
                return to_bytes(line);
            },
            "One line, ending with its line feed when one was read.")
        // Neither waits: each holds the state lock only as briefly as the calls above do.
        .def("close", &ByteRing::close,
             "Mark the end of data and release a waiting reader and writer.")
        .def("flush", &ByteRing::flush,
             "Wake a waiting reader when bytes or the end of data are there.");
}
