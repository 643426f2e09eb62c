// Dicts of one fixed list of text keys, made many times.
//
// Part of the Python glue: reached only through pyglue.hpp, which includes the parts in order.
#pragma once

#include <stdexcept>
#include <utility>
#include <vector>

namespace PYGLUE_HIDDEN pyglue {

namespace py = pybind11;

// The shape of a record: its keys in order and, for the fields every record holds alike, that
// value. Each record is a copy of one template dict that holds every key in order (the copy takes
// the template's table at once, with room for exactly those keys, and no key is inserted or
// hashed again); the fields given per record then replace their placeholders. A record is an
// ordinary dict in every way.
//
// Made once, with the interpreter lock held (at the module's initialisation), and kept for the
// life of the process, as a Name is:
//     shape.define({{N::symbol, nullptr}, {N::security_type, N::v_opt}, ...});
//     PyObject* record = shape.make(values);  // values[i] for each field without a fixed value
class RecordShape {
public:
    RecordShape() = default;
    RecordShape(const RecordShape&) = delete;
    RecordShape& operator=(const RecordShape&) = delete;

    // The keys (interned text) in record order, each with its fixed value or null for a field
    // that each record gives (None stands in the template).
    void define(const std::vector<std::pair<PyObject*, PyObject*>>& fields) {
        if (template_) throw std::logic_error("a record shape is defined once");
        py::object made = py::reinterpret_steal<py::object>(require(PyDict_New()));
        for (const auto& field : fields) {
            keys_.push_back(field.first);
            if (!field.second) given_.push_back(keys_.size() - 1);
            require(PyDict_SetItem(made.ptr(), field.first, field.second ? field.second : Py_None));
        }
        template_ = made.release().ptr();
    }

    size_t size() const { return keys_.size(); }

    // A new record: `values[i]` (borrowed, indexed as the keys) for each field without a fixed
    // value; the other entries of `values` are not read. A new reference, or null with an error set.
    //
    // The values are held before the copy is made: its allocation may start the collector, which
    // runs Python code (finalisers, weakref callbacks, gc.callbacks) that may release what the
    // caller only borrows (an entry's fields, the entry's list emptied). The record takes them.
    PyObject* make(PyObject* const* values) const {
        for (size_t i : given_) Py_INCREF(values[i]);
        PyObject* record = PyDict_Copy(template_);
        bool ok = record != nullptr;
        for (size_t i : given_) {
            ok = ok && PyDict_SetItem(record, keys_[i], values[i]) == 0;
            Py_DECREF(values[i]);
        }
        if (ok) return record;
        Py_XDECREF(record);
        return nullptr;
    }

private:
    PyObject* template_ = nullptr;  // kept for the life of the process
    std::vector<PyObject*> keys_;   // interned names, kept for the life of the process
    std::vector<size_t> given_;     // the indexes of the fields each record gives
};

}  // namespace pyglue
