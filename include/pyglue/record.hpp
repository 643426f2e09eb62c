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
// the template's table at once, and no key is inserted or hashed again); the fields given per
// record then replace their placeholders. A record is an ordinary dict in every way.
// The shared key table (shared_key_template) keeps an option record at 289 B against Python's
// 561 B, and makes the conversion 1.8-1.9x a well-written plain-Python one on CPython 3.11
// (bench/convert.py, 100k and 1M entries).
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
        std::vector<PyObject*> values;
        for (const auto& field : fields) {
            keys_.push_back(field.first);
            if (!field.second) given_.push_back(keys_.size() - 1);
            values.push_back(field.second ? field.second : Py_None);
        }
        template_ = shared_key_template(values);
    }

    size_t size() const { return keys_.size(); }

    // A new record: `values[i]` (indexed as the keys) for each field without a fixed value; the
    // other entries of `values` are not read. A new reference, or null with an error set.
    //
    // The caller holds the values for the call, not merely borrows them: the copy's allocation may
    // start the collector, which runs Python code (finalisers, weakref callbacks, gc.callbacks) that
    // may release what is only borrowed (an entry's fields, the entry's list emptied).
    PyObject* make(PyObject* const* values) const {
        PyObject* record = PyDict_Copy(template_);
        if (!record) return nullptr;
        for (size_t i : given_) {
            if (PyDict_SetItem(record, keys_[i], values[i]) < 0) {
                Py_DECREF(record);
                return nullptr;
            }
        }
        return record;
    }

private:
    // The template: the attribute dict of an instance of a class made for it (type() through the
    // public calls), which the interpreter may keep with a key table that copies share (CPython
    // does: a copy then allocates only its values). Where it does not, the dict is an ordinary one
    // with the same keys, values and order; records are ordinary dicts either way.
    //
    // CPython sizes the values of each new instance of the class from the room its key table has
    // left, and leaves less room at each instance it makes, down to one spare slot. So the first
    // instance names the keys, kSpareInstances more use up the room, and the template is the last
    // one made: a copy then takes values of 15 slots for the options' 14 fields instead of 21 on
    // CPython 3.11 and 29 on 3.13 (184 B a record's dict against 288 B; bench/convert.py).
    PyObject* shared_key_template(const std::vector<PyObject*>& values) const {
        constexpr int kSpareInstances = 32;
        py::object cls = py::reinterpret_steal<py::object>(
            require(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){}", "record",
                                          reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
        auto instance = [&cls] {
            return py::reinterpret_steal<py::object>(require(PyObject_CallNoArgs(cls.ptr())));
        };
        auto with_fields = [&](py::object made) {
            for (size_t i = 0; i < keys_.size(); ++i)
                require(PyObject_SetAttr(made.ptr(), keys_[i], values[i]));
            return made;
        };
        with_fields(instance());  // names the keys in the class's key table
        for (int i = 0; i < kSpareInstances; ++i) instance();
        return require(PyObject_GenericGetDict(with_fields(instance()).ptr(), nullptr));
    }

    PyObject* template_ = nullptr;  // kept for the life of the process
    std::vector<PyObject*> keys_;   // interned names, kept for the life of the process
    std::vector<size_t> given_;     // the indexes of the fields each record gives
};

}  // namespace pyglue
