// The quote module's internal declarations, file by file.
#pragma once

#include "dorvane_names.hpp"
#include "pyglue.hpp"

namespace dorvane::quote {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// quote_topic.cpp: topic names of the quote-messaging service, made from a contract and a quote type.

// The names the module reads and sets, from the one table the modules share.
namespace N = dorvane_names;

// The topic of `contract` for `quote_type`: "L|Q/*/code" for futures and options,
// "MKT|QUT/*/exchange/code" for stocks, "I|O/exchange/code" for indexes.
pybind11::str contract2topic(pybind11::object contract, pybind11::object quote_type);

}  // namespace dorvane::quote
