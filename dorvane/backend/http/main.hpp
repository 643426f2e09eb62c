// The HTTP facade module's internal declarations, file by file.
#pragma once

#include "dorvane_names.hpp"
#include "pyglue.hpp"

namespace dorvane_http_main {

namespace py = pybind11;

// The HTTP facade HttpApi: one HTTP session client handed to every operation, the contract
// catalogue of the latest login, and the book of the trades it placed with the lock that guards
// it (threads may share one facade). The facade's methods read
// the module's imported names (Client, fetch_available_product, Contracts, the order functions,
// the report classes, the library's `log` and the order model's `Status`) at each call, so
// rebinding them in the module changes what later calls use.

// ---------------------------------------------------------------------------------------------
// main.cpp: the module.

// The names the module reads and sets, from the one table the modules share.
namespace N = dorvane_names;

using pyglue::attr;
using pyglue::call_method;
using pyglue::set_attr;

using pyglue::global;

// ---------------------------------------------------------------------------------------------
// main_session.cpp: session and catalogue.

void init(py::object self, py::object simulation, py::object proxies);
py::list trades(py::object self);
py::object login(py::object self, py::object person_id, py::object passwd);
py::object activate_vexa(py::object self, py::object vexa_path, py::object vexa_passwd, py::object person_id);
py::object list_accounts(py::object self);
py::dict fetch_products(py::object self);

// ---------------------------------------------------------------------------------------------
// main_facade.cpp: the class, its account reports, its orders and the trade book.

// Account reports.
py::object get_account_margin(py::object self, py::object currency, py::object margin_type,
                              py::object account);
py::object get_account_openposition(py::object self, py::object product_type, py::object query_type,
                                    py::object account);
py::object get_account_settle_profitloss(py::object self, py::object product_type, py::object summary,
                                         py::object start_date, py::object end_date, py::object currency,
                                         py::object account);
py::object get_stock_account_funds(py::object self, py::object include_tax, py::object account);
py::object get_stock_account_unreal_profitloss(py::object self, py::object stock_type, py::object currency,
                                               py::object filter_rule, py::object account);
py::object get_stock_account_real_profitloss(py::object self, py::object stock_type, py::object start_date,
                                             py::object end_date, py::object currency, py::object filter_rule,
                                             py::object account);

// Orders and the trade book.
py::object place_order(py::object self, py::object contract, py::object order);
py::object update_order(py::object self, py::object trade, py::object price, py::object qty);
py::object cancel_order(py::object self, py::object trade);
void update_status(py::object self);

// Runs body() while this thread holds the facade's book lock `_trades_lock` (a re-entrant
// threading lock: a thread that waits for it lets the interpreter's lock go); the lock is let go
// on every way out. Every read and write of the book goes through here.
template <class Body>
py::object with_book(py::handle self, Body&& body) {
    py::object lock = attr(self, N::_trades_lock);
    call_method(lock, N::acquire);
    auto let_go = [&lock] { call_method(lock, N::release); };
    py::object result = pyglue::on_failure(std::forward<Body>(body), let_go);
    let_go();
    return result;
}

// Builds HttpApi in `m`, applies the decorators and binds what `connection` returns.
void bind_http_api(py::module_& m);

}  // namespace dorvane_http_main
