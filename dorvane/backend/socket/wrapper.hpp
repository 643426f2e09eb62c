// The socket facade module's internal declarations, file by file.
#pragma once

#include "dorvane_names.hpp"
#include "pyglue.hpp"

#include <string>

namespace dorvane_wrapper {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// wrapper.cpp: the module. Its own namespace is read at each call so that tests and programs may
// replace its names (log, client, utils, config, asyncio, threading, time, partial, stop_loop, ...).

// The names the module reads and sets, from the one table the modules share.
namespace N = dorvane_names;

using pyglue::call_method;
using pyglue::set_attr;

using pyglue::attr;
using pyglue::global;
using pyglue::truthy;

// Calls `log.<level>(arg)` on the module's logger as it stands now.
void log(PyObject* level, py::handle arg);

// ---------------------------------------------------------------------------------------------
// wrapper_loop.cpp: the facade's loop thread and exit hook: start_loop, stop_loop and _exitCheckfunc.

// Schedules `loop.stop` from any thread; returns at once.
void stop_loop(py::object loop);

// The exit hook: waits, checking once a second, while `thread` lives; a keyboard interrupt during
// the wait stops `loop` instead, and then gives the loop thread at most about a second to end.
// Then runs the interpreter's own shutdown wait (kept in the module global
// `_interpreter_shutdown` at import), so the program's non-daemon threads and the interpreter's
// registered shutdown work still run.
void exit_check(py::object thread, py::object loop);

// Adds start_loop (the target of a loop thread: makes `loop` the thread's current loop and runs it
// until stopped), stop_loop and _exitCheckfunc to the module.
void bind_loop_functions(py::module_& m);

// ---------------------------------------------------------------------------------------------
// wrapper_elide.cpp: the facade's single-runner decorator `elide`: the body of a decorated coroutine
// function runs for at most one call at a time, at most one further call waits its turn, calls arriving
// while one waits are dropped, and no caller gets a result back.

// elide(fn): the coroutine function `wrapper(*args, **kwargs)` that runs `fn` one call at a time,
// passed through the module's `wraps(fn)`. Its job slot and runner flag are made here, once, and
// belong to the returned function (for a method: to its class, shared by every instance).
py::object elide(py::object fn);

// Adds the module function elide.
void bind_elide(py::module_& m);

// ---------------------------------------------------------------------------------------------
// wrapper_session.cpp: login and logout of the socket facade: the coroutines loginAsync / logoutAsync and
// the blocking members login / logout that run them on the facade's loop with a time-out.

py::object login_async(py::object self, py::object person_id, py::object passwd, py::object quote,
                       py::object loop);
py::object logout_async(py::object self, py::object loop);

// Submit the coroutine to the facade's loop and wait at most `timeout` seconds for its end.
py::none login(py::object self, py::object person_id, py::object passwd, py::object quote,
               py::object timeout);
py::none logout(py::object self, py::object timeout);

// ---------------------------------------------------------------------------------------------
// wrapper_wait.cpp: the blocking wait of login and logout on the facade's loop.

// asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout=timeout), its result
// dropped; `call` names the member in the time-out's text.
void run_and_wait(py::object self, py::object coroutine, py::object timeout, const char* call);

// ---------------------------------------------------------------------------------------------
// wrapper_members.cpp: the facade's certificate, account and order members: _get_orderId, list_accounts,
// the order methods and their callbacks, update_status / update_statusAsync, the account-report methods
// and activate_vexa.

// Adds the members to the class being built by `cls` in the class's order: _get_orderId, list_accounts,
// place_order, update_order, cancel_order (each passed to `record`, then `auth`), _on_placeorder,
// _on_updateorder, _on_cancelorder, update_status, update_statusAsync (passed to `elide`),
// get_account_margin, get_account_openposition, get_account_settle_profitloss, activate_vexa.
// The decorators are the module's globals as they stand when the class is built.
void bind_members(py::module_& m, pyglue::PlainClass& cls);

// ---------------------------------------------------------------------------------------------
// wrapper_facade.cpp: the class Wrapper: construction (environment, private loop on a daemon thread, exit
// hook, trading-server address), _stop and __del__, with the login members of wrapper_session.

// Builds the class Wrapper in module m, applies the decorators and binds m.Wrapper.
void bind_wrapper(py::module_& m);

}  // namespace dorvane_wrapper
