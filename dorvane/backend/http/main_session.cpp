/*
 * Keeps the HTTP facade's session and contract catalogue. init must run first: it makes the
 * session client, an empty catalogue, the empty trade book and the re-entrant lock that guards the
 * book, which the other methods read from the instance. login signs in through the client, then
 * downloads four product lists into a fresh Contracts. fetch_products downloads three lists and
 * merges them into one table keyed by product code.
 */
#include "main.hpp"

namespace dorvane_http_main {

namespace {

// fetch_available_product(client, product_type=code) as the module binds it now.
py::object download(py::handle client, const char* product_type) {
    return global(N::fetch_available_product)(client, py::arg("product_type") = product_type);
}

// The records of every group of a download, keyed by their "code"; a later record of a code
// replaces an earlier one.
py::dict by_code(py::handle products) {
    py::dict table;
    for (py::handle group : call_method(products, N::values)) {
        for (py::handle record : group) {
            // A record without a "code" entry fails the lookup, and no table is returned for the
            // download.
            py::object code = py::reinterpret_borrow<py::object>(record)[py::str("code")];
            table[code] = record;
        }
    }
    return table;
}

}  // namespace

void init(py::object self, py::object simulation, py::object proxies) {
    set_attr(self, N::client, global(N::Client)(simulation, proxies));
    set_attr(self, N::Contracts, py::none());
    set_attr(self, N::_trades, py::dict());
    set_attr(self, N::_trades_lock, pyglue::import_from("threading", "RLock")());
}

py::list trades(py::object self) {
    py::object listed = with_book(self, [&self] {
        // The list is built while the lock is held, so the caller gets a snapshot that later
        // bookings and refreshes leave unchanged.
        return pyglue::steal(PySequence_List(call_method(attr(self, N::_trades), N::values).ptr()));
    });
    return py::reinterpret_borrow<py::list>(listed);
}

py::object login(py::object self, py::object person_id, py::object passwd) {
    py::object client = attr(self, N::client);
    // If the login raises, nothing is downloaded and Contracts keeps its previous value.
    py::object accounts = call_method(client, N::login, person_id, passwd);
    py::object indexes = download(client, "I");
    py::object stocks = download(client, "S");
    py::object futures = download(client, "F");
    py::object options = download(client, "O");
    set_attr(self, N::Contracts,
             global(N::Contracts)(py::arg("Indexs") = indexes, py::arg("Stocks") = stocks,
                                  py::arg("Futures") = futures, py::arg("Options") = options));
    return accounts;
}

py::object activate_vexa(py::object self, py::object vexa_path, py::object vexa_passwd,
                         py::object person_id) {
    py::object vexa = pyglue::import_module("dorvane.MIRVO.vexa");
    py::object result = call_method(vexa, N::init_vexa, vexa_path, vexa_passwd);
    py::object registry = attr(attr(self, N::client), N::activated_vexa);
    pyglue::require(PyObject_SetItem(registry.ptr(), person_id.ptr(), vexa.ptr()));
    return result;
}

py::object list_accounts(py::object self) { return attr(attr(self, N::client), N::accounts); }

py::dict fetch_products(py::object self) {
    py::object client = attr(self, N::client);
    // Each download is turned into its table before the next one starts.
    py::dict stocks = by_code(download(client, "S"));
    py::dict futures = by_code(download(client, "F"));
    py::dict options = by_code(download(client, "O"));
    py::dict products;
    // Later tables overwrite earlier ones: a code present as both a stock and an option ends up
    // mapped to its option record.
    for (const py::dict& table : {stocks, futures, options}) {
        pyglue::require(PyDict_Update(products.ptr(), table.ptr()));
    }
    return products;
}

}  // namespace dorvane_http_main
