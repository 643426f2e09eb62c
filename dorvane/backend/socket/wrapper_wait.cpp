// The blocking wait of Wrapper.login and Wrapper.logout: the coroutine is submitted to the facade's
// loop with asyncio.run_coroutine_threadsafe, as the module reads it at each call, and the calling
// thread waits for its end with the concurrent future's result(timeout).
#include "wrapper.hpp"

namespace dorvane_wrapper {

namespace {

// True when `exc` is the outcome that the finished cross-thread `future` holds.
bool outcome_is(py::handle future, py::handle exc) {
    if (!truthy(call_method(future, N::done)) || truthy(call_method(future, N::cancelled))) return false;
    return call_method(future, N::exception).is(exc);
}

// The time-out of a wait: a TimeoutError that names the call and the time-out ("login did not
// finish within 3 s", the number as str.format writes it, format(timeout, ""), whatever the
// locale). When the loop does not run by then (stopped by _stop or by the facade's release),
// nothing could have run the call, and the text says so.
[[noreturn]] void time_out(py::handle loop, py::handle timeout, const char* call) {
    py::object shown = pyglue::steal(PyObject_Format(timeout.ptr(), nullptr));
    if (!truthy(call_method(loop, N::is_running)))
        pyglue::raise(PyExc_TimeoutError,
                      "%s did not finish within %U s: the facade's event loop is not running "
                      "(Wrapper._stop() and the facade's release stop it), so nothing runs the call",
                      call, shown.ptr());
    pyglue::raise(PyExc_TimeoutError, "%s did not finish within %U s", call, shown.ptr());
}

// The submission and the wait. A TimeoutError that the coroutine itself raised (an
// operating-system connect time-out, say) reaches the caller unchanged.
void submit_and_wait(py::object submit, py::object loop, py::object coroutine, py::object timeout,
                     const char* call) {
    py::object future = submit(coroutine, loop);
    try {
        call_method(future, N::result, py::arg("timeout") = timeout);
    } catch (py::error_already_set& e) {
        py::object why = pyglue::fetch_exception(e);
        if (PyErr_GivenExceptionMatches(why.ptr(), PyExc_TimeoutError) && !outcome_is(future, why))
            time_out(loop, timeout, call);
        pyglue::raise(why);
    }
}

}  // namespace

void run_and_wait(py::object self, py::object coroutine, py::object timeout, const char* call) {
    // asyncio.run_coroutine_threadsafe is read before self._loop, as the Python call reads them.
    py::object submit = attr(global(N::asyncio), N::run_coroutine_threadsafe);
    py::object loop = attr(self, N::_loop);
    submit_and_wait(std::move(submit), std::move(loop), std::move(coroutine), std::move(timeout), call);
}

}  // namespace dorvane_wrapper
