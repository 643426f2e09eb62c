// The session client module's internal declarations, file by file.
#pragma once

#include "dorvane_names.hpp"
#include "pyglue.hpp"

namespace dorvane_client {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// client.cpp: the module. Its own namespace is read at each call so that tests and callers may
// replace its names (log, protocol, Connection, asyncio, os, wraps, EventEmitter).

// The names the module reads and sets, from the one table the modules share.
namespace N = dorvane_names;

using pyglue::call_method;
using pyglue::set_attr;

using pyglue::attr;
using pyglue::global;

// ---------------------------------------------------------------------------------------------
// client_api.cpp: the request wrapper of the session client: `api` turns a request method into a coroutine
// function whose coroutine hands the caller a future of its own, completed from the request's reply once
// the reply has been trimmed to the chosen keys by `filter_key`.

// filter_key(data, *preserve_keys): removes, in place, every key of `data` that equals none of
// `keep`.
void filter_key(py::handle data, const py::args& keep);

// Keeps the reply callback's function in the module's namespace (`_reply_filter`), made while the
// module initialises; each wrapped call binds it to its own state.
void bind_reply_filter(py::module_& m);

// api(*keys, **options): the decorator that wraps a request method.
py::object api(const py::args& keys, const py::kwargs& options);

// api(*keys, **options)(fn): the coroutine function newFn wrapping fn.
py::object decorate(py::tuple keys, py::dict options, py::object fn);

// ---------------------------------------------------------------------------------------------
// client_session.cpp: the session client `Client`: one trading session on one Connection. It opens and
// closes the connection, sends the login and logout requests, tracks the login state and logs the
// connection's events.

// The twelve keys that a login reply keeps.
py::tuple login_keys();

// Builds the class Client in module m.
void bind_client(py::module_& m);

}  // namespace dorvane_client
