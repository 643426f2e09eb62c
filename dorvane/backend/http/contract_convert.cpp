// Contract records are made from one shape per kind of record (pyglue::RecordShape): the option
// list alone can hold tens of thousands of entries, so a record is a copy of its kind's template
// dict (no key hashed or inserted again), and every field is read once from the entry's fields as
// `**entry` would give them (a missing field raises the KeyError that names it).
#include "contract.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace dorvane {
namespace contract {

namespace {

// Field indexes of a record: the record table's order. Stock records have the first seven fields,
// index records the first six, futures and option records all fourteen.
enum Field : size_t {
    kSymbol,
    kSecurityType,
    kCurrency,
    kExchange,
    kCode,
    kName,
    kCategory,
    kDeliveryMonth,
    kStrikePrice,
    kOptionRight,
    kUnderlyingKind,
    kUnderlyingCode,
    kUnit,
    kMultiplier,
    kFields
};

// The four record shapes, defined at the module's initialisation (define_record_shapes).
pyglue::RecordShape stock_shape, future_shape, option_shape, index_shape;

// The fields of list entries that records read, by the index an Entry keeps them under.
const pyglue::Name* const kEntryFields[] = {
    &N::exchange,        &N::code,     &N::name,     &N::f_industry,  &N::f_ename,
    &N::f_deliverymonth, &N::f_csname, &N::category, &N::f_prod_kind, &N::f_ostock,
    &N::f_basic,         &N::f_poc,    &N::f_eprice};
constexpr size_t kEntryFieldCount = sizeof(kEntryFields) / sizeof(kEntryFields[0]);
// Their indexes.
enum EntryField : size_t {
    eExchange,
    eCode,
    eName,
    eIndustry,
    eEname,
    eDeliverymonth,
    eCsname,
    eCategory,
    eProdKind,
    eOstock,
    eBasic,
    ePoc,
    eEprice
};
// True when the plain texts `a` and `b` are equal.
bool same_text(PyObject* a, PyObject* b) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    return a == b || (PyUnicode_GET_LENGTH(b) == length && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
                      std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                                  static_cast<size_t>(length) * PyUnicode_KIND(a)) == 0);
}

// float(value), a new reference.
py::object to_float(PyObject* value) { return pyglue::steal(PyNumber_Float(value)); }

// The unit of the last "basic" text of one conversion: the entries of a list mostly repeat it, and
// records of equal texts then share one float (as equal as the float each would have made).
class UnitMemo {
public:
    // float(basic).
    py::object unit_of(PyObject* basic) {
        if (!PyUnicode_CheckExact(basic)) return to_float(basic);
        if (basic_ && same_text(basic, basic_.ptr())) return unit_;
        py::object unit = to_float(basic);
        pyglue::drop(basic_);
        pyglue::drop(unit_);
        basic_ = py::reinterpret_borrow<py::object>(basic);
        unit_ = unit;
        return unit;
    }

private:
    py::object basic_, unit_;
};

// The fields of one list entry, read the way named-field formatting with `**entry` reads a mapping:
// a dict, or a dict subclass that iterates as a dict, is read from its own storage (a defaultdict
// invents no field and gains no key; a missing field is the KeyError that names it); any other
// mapping is copied once through its keys() and item access, so only the fields it has are ever
// asked for. Each field is looked up once, when first read.
//
// The entry and every field read from it are held until the record is made: Python code may run
// at a lookup (the dict compares a key that is not plain text with its own __eq__), in a field's
// own __format__, __float__ or strip, or in the collector at any allocation, and it may change the
// entry or drop it from its list. A field read before stays the record's; one read after is the
// entry's new one.
class Entry {
public:
    explicit Entry(PyObject* entry) : entry_(entry), dict_(entry) {
        // Held from here; a constructor that fails lets it go with `held` (no destructor runs).
        py::object held = py::reinterpret_borrow<py::object>(entry);
        if (!PyDict_CheckExact(entry) &&
            !(PyDict_Check(entry) && Py_TYPE(entry)->tp_iter == PyDict_Type.tp_iter)) {
            copy_ = pyglue::steal(PyDict_New());
            if (PyDict_Merge(copy_.ptr(), entry, 1) < 0) {
                pyglue::expect_error(PyExc_AttributeError);  // no keys(): not a mapping, said below
                pyglue::raise(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(entry)->tp_name);
            }
            dict_ = copy_.ptr();
        }
        held.release();  // now the entry's own reference (entry_), let go by release()
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { release(); }

    // entry[name of field], borrowed (held by the entry); a missing field raises the KeyError that
    // names it, as the dict itself does.
    PyObject* get(EntryField field) {
        PyObject* v = find(field);
        if (!v) raise_missing(field);
        return v;
    }
    // entry.get(name of field, fallback); `fallback` is kept by the caller.
    PyObject* get_or(EntryField field, PyObject* fallback) {
        PyObject* v = find(field);
        return v ? v : fallback;
    }
    // Lets go of the entry and what was read, in ordinary code once the record is made.
    void release() {
        if (!entry_) return;
        for (PyObject*& f : found_) Py_CLEAR(f);
        Py_CLEAR(entry_);
        pyglue::drop(copy_);
    }

private:
    // Raises the KeyError that names the field `field`.
    [[noreturn, gnu::cold, gnu::noinline]] static void raise_missing(EntryField field) {
        PyObject* args = PyTuple_Pack(1, kEntryFields[field]->ptr());
        if (args) {
            PyErr_SetObject(PyExc_KeyError, args);
            Py_DECREF(args);
        }
        throw py::error_already_set();
    }
    // The field, held, or null when the entry has none.
    PyObject* find(EntryField field) {
        unsigned bit = 1u << field;
        if (!(looked_up_ & bit)) {
            PyObject* v = pyglue::checked(PyDict_GetItemWithError(dict_, kEntryFields[field]->ptr()));
            Py_XINCREF(v);
            found_[field] = v;
            looked_up_ |= bit;
        }
        return found_[field];
    }

    PyObject* entry_;  // held until released
    PyObject* dict_;   // the entry, or its copy
    py::object copy_;
    PyObject* found_[kEntryFieldCount] = {};  // held; null for a field not found
    unsigned looked_up_ = 0;                  // a bit for each field looked up
};

// Copies the `n` characters at `in` to `out`: the few characters of a symbol's part are copied in
// place, in pieces of a size known here, rather than through a call.
inline void copy_chars(char* out, const char* in, size_t n) {
    if (n > 15) {
        std::memcpy(out, in, n);
        return;
    }
    if (n & 8) std::memcpy(out, in, 8), out += 8, in += 8;
    if (n & 4) std::memcpy(out, in, 4), out += 4, in += 4;
    if (n & 2) std::memcpy(out, in, 2), out += 2, in += 2;
    if (n & 1) *out = *in;
}

// A symbol template "{a}{b}..." filled by named-field formatting, placeholder by placeholder in
// template order: each takes format(value, ""), which is the value itself for plain text. The
// symbol is written at once from the parts' characters.
template <std::size_t kParts>
class Symbol {
public:
    explicit Symbol(Entry& e) : e_(e) {}

    // Reads the field of the entry, fills it in as the next placeholder and returns it.
    PyObject* field(EntryField f) {
        PyObject* value = e_.get(f);
        add(value);
        return value;
    }
    // Fills `value` in as the next placeholder.
    void add(PyObject* value) {
        if (PyUnicode_CheckExact(value)) {
            add_text(value, PyUnicode_GET_LENGTH(value));
            return;
        }
        owned_[count_] = pyglue::steal(PyObject_Format(value, N::v_empty));
        add_text(owned_[count_].ptr(), PyUnicode_GET_LENGTH(owned_[count_].ptr()));
    }
    // Fills the first `length` characters of the text `text` in as the next placeholder.
    void add_text(PyObject* text, Py_ssize_t length) {
        texts_[count_] = text;
        lengths_[count_] = length;
        ++count_;
    }
    // The filled template, a new str.
    py::object text() {
        Py_ssize_t total = 0;
        bool ascii = true;
        for (std::size_t i = 0; i < count_; ++i) {
            total += lengths_[i];
            ascii = ascii && PyUnicode_IS_ASCII(texts_[i]);
        }
        if (ascii) {  // the common case, written without a call per part
            py::object symbol = pyglue::steal(PyUnicode_New(total, 127));
            char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(symbol.ptr()));
            for (std::size_t i = 0; i < count_; ++i) {
                copy_chars(out, reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(texts_[i])),
                           static_cast<size_t>(lengths_[i]));
                out += lengths_[i];
            }
            return symbol;
        }
        // The widest part decides the symbol's kind. A part cut short (the price) loses only "0"s
        // and "."s, so its widest character is still there: the symbol is as narrow as it can be,
        // as every text is.
        Py_UCS4 widest = 127;
        for (std::size_t i = 0; i < count_; ++i)
            widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(texts_[i]));
        py::object symbol = pyglue::steal(PyUnicode_New(total, widest));
        Py_ssize_t at = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            pyglue::require(PyUnicode_CopyCharacters(symbol.ptr(), at, texts_[i], 0, lengths_[i]));
            at += lengths_[i];
        }
        return symbol;
    }

private:
    Entry& e_;
    PyObject* texts_[kParts] = {};
    Py_ssize_t lengths_[kParts] = {};
    py::object owned_[kParts];
    std::size_t count_ = 0;
};

// Text with the space characters (only " ") removed at both ends; other objects go through their
// own strip(" "), so a value that is not text fails as the interpreter makes it fail.
py::object strip_spaces(PyObject* value) {
    if (!PyUnicode_CheckExact(value)) {
        return pyglue::call_method(value, N::strip, " ");
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    Py_ssize_t begin = 0, end = n;
    while (begin < end && PyUnicode_READ_CHAR(value, begin) == ' ') ++begin;
    while (end > begin && PyUnicode_READ_CHAR(value, end - 1) == ' ') --end;
    if (begin == 0 && end == n) return py::reinterpret_borrow<py::object>(value);
    return pyglue::steal(PyUnicode_Substring(value, begin, end));
}

// The option price as placed in the symbol: a text ending in ".0" loses its trailing "0"s and
// then its trailing "."s ("9800.0" -> "9800", ".0" -> ""); anything else stays. A text price is
// placed as its first characters, without a new text; any other object goes through its own
// endswith and rstrip, and what they give is placed whole (kept in `shown`).
void place_price(PyObject* eprice, py::object& shown, PyObject*& text, Py_ssize_t& length) {
    if (!PyUnicode_CheckExact(eprice)) {
        py::handle price(eprice);
        if (!pyglue::truthy(pyglue::call_method(price, N::endswith, ".0")))
            shown = py::reinterpret_borrow<py::object>(price);
        else
            shown = pyglue::call_method(pyglue::call_method(price, N::rstrip, "0"), N::rstrip, ".");
        text = shown.ptr();
        length = -1;
        return;
    }
    text = eprice;
    Py_ssize_t n = PyUnicode_GET_LENGTH(eprice);
    length = n;
    if (n < 2 || PyUnicode_READ_CHAR(eprice, n - 1) != '0' || PyUnicode_READ_CHAR(eprice, n - 2) != '.')
        return;
    while (length > 0 && PyUnicode_READ_CHAR(eprice, length - 1) == '0') --length;
    while (length > 0 && PyUnicode_READ_CHAR(eprice, length - 1) == '.') --length;
}

// result[key], a new empty list when the key has none yet; borrowed from `result`.
PyObject* group_of(PyObject* result, PyObject* key) {
    PyObject* group = PyDict_GetItemWithError(result, key);
    if (group) return group;
    pyglue::raise_if_error();
    py::object fresh = pyglue::steal(PyList_New(0));
    pyglue::require(PyDict_SetItem(result, key, fresh.ptr()));
    return fresh.ptr();  // the result now holds it
}

// Asks the processor for the dict of an entry a few places ahead of the `i`th of the list
// `entries`: the entries of a long list lie far apart in memory, and their conversion waits mostly
// for it. Only what the list holds now is read, and nothing is written.
void prefetch_entries(PyObject* entries, Py_ssize_t i) {
    if (i + 2 < PyList_GET_SIZE(entries)) __builtin_prefetch(PyList_GET_ITEM(entries, i + 2));
}

// Calls visit(entry) for each item of `entries` in order: a list is read by index (its length
// read again at each step, as its iterator does), anything else through its iterator. A list's
// item is borrowed (the Entry holds it before any Python code runs); an iterator's is held while
// it is visited.
template <class Visit>
void for_each(PyObject* entries, Visit visit) {
    if (PyList_CheckExact(entries)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); ++i) {
            prefetch_entries(entries, i);
            visit(PyList_GET_ITEM(entries, i));
        }
        return;
    }
    py::object it = pyglue::steal(PyObject_GetIter(entries));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object entry = py::reinterpret_steal<py::object>(next);
        visit(entry.ptr());
    }
    pyglue::raise_if_error();
}

// A new record of `shape` from `values`, appended to `group`.
void append_record(PyObject* group, const pyglue::RecordShape& shape, PyObject* const* values) {
    py::object record = pyglue::steal(shape.make(values));
    pyglue::require(PyList_Append(group, record.ptr()));
}

// The record of `shape` made of `v`; what the entry held goes.
py::object finish(const pyglue::RecordShape& shape, Entry& e, PyObject* const* v) {
    py::object record = pyglue::steal(shape.make(v));
    e.release();
    return record;
}

// A futures or option record. fill(e, s, v) fills the symbol's placeholders (keeping in `v` the
// fields it reads that the record holds too) and returns what the symbol needs kept; then come the
// code and the name, the field `late` (the futures' category, the options' strike price), the
// underlying and the unit.
template <std::size_t kParts, class Fill>
py::object listing_record(PyObject* entry, UnitMemo& memo, const pyglue::RecordShape& shape, Field late,
                          EntryField late_field, Fill fill) {
    Entry e(entry);
    PyObject* v[kFields];  // every field the shape takes is set below (the others are not read)
    Symbol<kParts> s(e);
    py::object kept = fill(e, s, v);
    py::object symbol = s.text();
    v[kSymbol] = symbol.ptr();
    v[kCode] = e.get(eCode);
    v[kName] = e.get(eCsname);
    v[late] = e.get(late_field);
    v[kUnderlyingKind] = e.get(eProdKind);
    v[kUnderlyingCode] = e.get(eOstock);
    py::object unit = memo.unit_of(e.get(eBasic));
    v[kUnit] = unit.ptr();
    return finish(shape, e, v);
}

py::object future_record(PyObject* entry, UnitMemo& memo) {
    return listing_record<2>(entry, memo, future_shape, kCategory, eCategory,
                             [](Entry&, Symbol<2>& s, PyObject** v) {
                                 s.field(eEname);
                                 v[kDeliveryMonth] = s.field(eDeliverymonth);
                                 return py::object();
                             });
}

py::object option_record(PyObject* entry, UnitMemo& memo) {
    return listing_record<4>(entry, memo, option_shape, kStrikePrice, eEprice,
                             [](Entry& e, Symbol<4>& s, PyObject** v) {
                                 // The trimming test reads a missing price as empty text; the strike price
                                 // still requires the field.
                                 py::object shown;
                                 PyObject* text;
                                 Py_ssize_t length;
                                 place_price(e.get_or(eEprice, N::v_empty), shown, text, length);
                                 v[kCategory] = s.field(eCategory);
                                 v[kDeliveryMonth] = s.field(eDeliverymonth);
                                 v[kOptionRight] = s.field(ePoc);
                                 if (length < 0)
                                     s.add(text);
                                 else
                                     s.add_text(text, length);
                                 return shown;
                             });
}

// Products in the mapping's order, entries in sequence order, grouped by product name.
template <class Build>
py::dict convert_by_product(py::handle contracts, Build build) {
    py::dict result;
    UnitMemo memo;
    py::object items = pyglue::call_method(contracts, N::items);
    for (py::handle pair : items) {
        py::object product = pair[py::int_(0)];
        py::object entries = pair[py::int_(1)];
        // The group is found (or made) at the product's first record, then appended to directly.
        PyObject* group = nullptr;
        for_each(entries.ptr(), [&](PyObject* entry) {
            py::object record = build(entry, memo);
            if (!group) group = group_of(result.ptr(), product.ptr());
            pyglue::require(PyList_Append(group, record.ptr()));
        });
    }
    return result;
}

// The keys of a record, indexed by Field.
PyObject* record_key(size_t field) {
    const pyglue::Name* keys[kFields] = {
        &N::symbol,       &N::security_type, &N::currency,        &N::exchange,
        &N::code,         &N::name,          &N::category,        &N::delivery_month,
        &N::strike_price, &N::option_right,  &N::underlying_kind, &N::underlying_code,
        &N::unit,         &N::multiplier};
    return keys[field]->ptr();
}

// Defines `shape` as the first `count` fields of the record table, with the fixed values given.
void define_shape(pyglue::RecordShape& shape, size_t count,
                  std::initializer_list<std::pair<Field, PyObject*>> fixed) {
    std::vector<std::pair<PyObject*, PyObject*>> fields;
    for (size_t i = 0; i < count; ++i) fields.emplace_back(record_key(i), nullptr);
    for (const auto& f : fixed) fields[f.first].second = f.second;
    shape.define(fields);
}

}  // namespace

void define_record_shapes() {
    PyObject* zero = pyglue::require(PyLong_FromLong(0));  // kept for the life of the process
    define_shape(stock_shape, kDeliveryMonth, {{kSecurityType, N::v_stk}, {kCurrency, N::v_twd}});
    define_shape(index_shape, kCategory, {{kSecurityType, N::v_ind}, {kCurrency, N::v_twd}});
    define_shape(future_shape, kFields,
                 {{kSecurityType, N::v_fut},
                  {kCurrency, N::v_twd},
                  {kExchange, N::v_taifex},
                  {kStrikePrice, zero},
                  {kOptionRight, N::v_empty},
                  {kMultiplier, zero}});
    define_shape(
        option_shape, kFields,
        {{kSecurityType, N::v_opt}, {kCurrency, N::v_twd}, {kExchange, N::v_taifex}, {kMultiplier, zero}});
}

py::dict stock_dict_convert(py::handle contracts) {
    py::dict result;
    // The group of the last record's exchange, kept while the next entry names the same object.
    py::object last_exchange;
    PyObject* group = nullptr;
    for_each(contracts.ptr(), [&](PyObject* entry) {
        Entry e(entry);
        PyObject* v[kFields] = {};
        Symbol<2> s(e);
        v[kExchange] = s.field(eExchange);
        v[kCode] = s.field(eCode);
        py::object symbol = s.text();
        v[kSymbol] = symbol.ptr();
        py::object name = strip_spaces(e.get(eName));
        v[kName] = name.ptr();
        v[kCategory] = e.get(eIndustry);
        py::object record = finish(stock_shape, e, v);
        if (v[kExchange] != last_exchange.ptr()) {
            group = group_of(result.ptr(), v[kExchange]);
            pyglue::drop(last_exchange);
            last_exchange = py::reinterpret_borrow<py::object>(v[kExchange]);
        }
        pyglue::require(PyList_Append(group, record.ptr()));
    });
    return result;
}

py::dict future_dict_convert(py::handle contracts) { return convert_by_product(contracts, future_record); }

py::dict option_dict_convert(py::handle contracts) { return convert_by_product(contracts, option_record); }

py::dict tw_index_dict_convert(py::handle index_dict, py::handle code2exchange) {
    py::dict result;
    py::list tse, otc;
    result[py::handle(N::v_tse)] = tse;
    result[py::handle(N::v_otc)] = otc;
    py::object items = pyglue::call_method(index_dict, N::items);
    for (py::handle pair : items) {
        py::object code = pair[py::int_(0)];
        py::object name = pair[py::int_(1)];
        if (!PyUnicode_Check(code.ptr()))
            pyglue::raise(PyExc_TypeError, "index code must be text, not %.200s",
                          Py_TYPE(code.ptr())->tp_name);
        // The first character decides the exchange. An index that neither exchange lists has no
        // group and no symbol: it is logged at error level and left out, so that one odd code does
        // not cost the whole list (and the login that downloads it).
        py::object exchange = py::str(N::v_empty);
        if (PyUnicode_GET_LENGTH(code.ptr()) > 0) {
            py::object first = code[py::slice(0, 1, 1)];
            exchange = pyglue::call_method(code2exchange, N::get, first, py::handle(N::v_empty));
        }
        PyObject* group = PyDict_GetItemWithError(result.ptr(), exchange.ptr());  // borrowed
        if (!group) {
            pyglue::raise_if_error();
            py::str message =
                py::str("Index {!r} belongs to no exchange (TSE or OTC); left out.").format(code);
            pyglue::call_method(global(N::log), N::error, message);
            continue;
        }
        py::object symbol = pyglue::steal(PyNumber_Add(exchange.ptr(), code.ptr()));
        PyObject* v[kFields] = {};
        v[kSymbol] = symbol.ptr();
        v[kExchange] = exchange.ptr();
        v[kCode] = code.ptr();
        v[kName] = name.ptr();
        append_record(group, index_shape, v);
    }
    return result;
}

}  // namespace contract
}  // namespace dorvane
