// Python binding of ByteRing. Every call that may wait or copy runs without
// the interpreter lock; Python objects are touched only while holding it.
#include <nanobind/nanobind.h>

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

}  // namespace

NB_MODULE(_native, m) {
    // A daemon thread still blocked in a read at exit keeps its ring alive;
    // that is expected, not a reference leak worth reporting.
    nb::set_leak_warnings(false);

    nb::class_<ByteRing>(m, "ByteRing",
                         "Bounded blocking byte ring between one writer and one reader.")
        .def(nb::init<std::int64_t>(), nb::arg("capacity") = ByteRing::default_capacity)
        .def(
            "write",
            [](ByteRing& ring, nb::handle data) {
                const ExportedBuffer source(data, PyBUF_SIMPLE);
                nb::gil_scoped_release unlocked;
                return ring.write(source.data(), source.size());
            },
            "Store all of data (any contiguous buffer); returns its length in bytes.")
        .def(
            "read",
            [](ByteRing& ring, std::int64_t size) {
                std::vector<std::uint8_t> data;
                {
                    nb::gil_scoped_release unlocked;
                    ring.read(size, data);
                }
                return to_bytes(data);
            },
            "Up to size bytes (all buffered when negative); empty at end of data.")
        .def(
            "readinto",
            [](ByteRing& ring, nb::handle target) {
                const ExportedBuffer destination = writable_buffer(target);
                nb::gil_scoped_release unlocked;
                return ring.readinto(destination.data(), destination.size());
            },
            "Read as read(len(target)) into the start of target; returns the count.")
        .def(
            "readline",
            [](ByteRing& ring, std::int64_t limit) {
                std::vector<std::uint8_t> line;
                {
                    nb::gil_scoped_release unlocked;
                    ring.readline(limit, line);
                }
                return to_bytes(line);
            },
            "One line, ending with its line feed when one was read.")
        .def("close", &ByteRing::close, nb::call_guard<nb::gil_scoped_release>(),
             "Mark the end of data and release a waiting reader and writer.")
        .def("flush", &ByteRing::flush, nb::call_guard<nb::gil_scoped_release>(),
             "Wake a waiting reader when bytes or the end of data are there.");
}
