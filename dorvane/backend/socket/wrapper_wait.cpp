// The blocking wait of Wrapper.login and Wrapper.logout: the coroutine is submitted to the facade's
// loop and the calling thread waits for its end with a time-out.
//
// The interpreter's asyncio.run_coroutine_threadsafe makes a concurrent future, chains the task's
// outcome into it and waits through threading.Condition: some thousand lines of Python a call,
// about 50 us of a login's round trip. The facade never hands that future out, so while
// asyncio.run_coroutine_threadsafe is the interpreter's own the same steps are taken with a lock
// of the interpreter's _thread module instead (LoopCall): the loop makes the coroutine its task in
// a callback submitted with call_soon_threadsafe, as the interpreter's submission does; the
// task's done-callback takes its outcome and releases the lock; the caller waits on the lock as
// Condition.wait does (the interpreter lock released, a keyboard interrupt raised in the wait) and
// then gets what result() would give. A submission that a program put in asyncio's place is
// called as it stands.
#include "wrapper.hpp"

namespace dorvane_wrapper {

namespace {

// The interpreter's objects, read once while the module initialises (bind_wait), before any
// thread can use them, and kept for the life of the process.
PyObject* g_own_submit = nullptr;       // asyncio.tasks.run_coroutine_threadsafe
PyObject* g_is_coroutine = nullptr;     // asyncio.coroutines.iscoroutine
PyObject* g_convert_error = nullptr;    // asyncio.futures._convert_future_exc
PyObject* g_cancelled_error = nullptr;  // concurrent.futures.CancelledError
PyObject* g_allocate_lock = nullptr;    // _thread.allocate_lock
// LoopCall's loop callbacks, functions made once and bound to each call's box.
PyObject* g_start = nullptr;
PyObject* g_finish = nullptr;

// One submitted call: the coroutine until the loop takes it, the lock its caller waits on (taken
// at the submission, released once the call has ended) and the exception the call ended with.
// Both threads reach it only while they hold the interpreter lock.
class LoopCall : public pyglue::Traversable {
public:
    LoopCall(py::object loop, py::object coroutine, py::object lock)
        : loop_(std::move(loop)), coroutine_(std::move(coroutine)), lock_(std::move(lock)) {}

    static LoopCall& unbox(py::handle box) { return pyglue::unbox<LoopCall>(box); }

    // Run by the loop: the coroutine becomes its task, as ensure_future(coroutine, loop=loop)
    // makes it (a loop that refuses it with RuntimeError gets the coroutine closed), and the
    // task's end will end the call. A failure ends the call with it and is raised again for the
    // loop to report, as the interpreter's submission does; an interrupt or exit request leaves
    // the call waiting, as there.
    void start(py::handle self) {
        py::object coroutine = std::move(coroutine_);
        try {
            py::object task;
            try {
                task = call_method(loop_, N::create_task, coroutine);
            } catch (py::error_already_set& e) {
                py::object why = pyglue::fetch_exception(e);
                if (PyErr_GivenExceptionMatches(why.ptr(), PyExc_RuntimeError))
                    call_method(coroutine, N::close);
                pyglue::raise(why);
            }
            call_method(task, N::add_done_callback, pyglue::bound(g_finish, self));
        } catch (py::error_already_set& e) {
            py::object why = pyglue::fetch_exception(e);
            pyglue::drop(coroutine);  // a program's object: let go of in ordinary code (see drop)
            if (!PyErr_GivenExceptionMatches(why.ptr(), PyExc_SystemExit) &&
                !PyErr_GivenExceptionMatches(why.ptr(), PyExc_KeyboardInterrupt)) {
                failure_ = why;
                end();
            }
            pyglue::raise(why);
        }
    }

    // The task's done-callback: the outcome as the interpreter's copy into the concurrent future
    // makes it, here on the loop (concurrent.futures.CancelledError for a cancelled task, the
    // exception as asyncio.futures._convert_future_exc converts it). The exception is taken on
    // the loop, so an outcome that nobody waits for any more (the caller timed out) leaves no
    // "exception was never retrieved" report.
    void finish(py::handle task) {
        if (truthy(call_method(task, N::cancelled))) {
            failure_ = pyglue::steal(PyObject_CallNoArgs(g_cancelled_error));
        } else {
            py::object exc = call_method(task, N::exception);
            if (!exc.is_none()) failure_ = py::handle(g_convert_error)(exc);
        }
        end();
    }

    // Waits for the end of the call as Condition.wait(timeout) waits in result(): None waits
    // without limit, a time above 0 at most that long, anything else not at all (a timeout that
    // cannot be compared with 0 raises that comparison's TypeError). True once the call ended.
    bool wait(py::handle timeout) {
        if (ended_) return true;
        if (timeout.is_none()) {
            call_method(lock_, N::acquire);
        } else if (truthy(pyglue::steal(PyObject_RichCompare(timeout.ptr(), py::int_(0).ptr(), Py_GT)))) {
            call_method(lock_, N::acquire, py::handle(Py_True), timeout);
        } else {
            call_method(lock_, N::acquire, py::handle(Py_False));
        }
        return ended_;
    }

    // The exception the ended call gives its caller (null for a result), taken out of the call.
    py::object take_failure() { return std::move(failure_); }

    int traverse(visitproc visit, void* arg) override {
        return pyglue::visit_members(visit, arg, loop_, coroutine_, lock_, failure_);
    }
    void clear() override { pyglue::drop_members(loop_, coroutine_, lock_, failure_); }

private:
    void end() {
        ended_ = true;
        call_method(lock_, N::release);
    }

    py::object loop_;
    py::object coroutine_;
    py::object lock_;
    py::object failure_;
    bool ended_ = false;
};

// True when `exc` is the outcome that the finished cross-thread `future` holds.
bool outcome_is(py::handle future, py::handle exc) {
    if (!truthy(call_method(future, N::done)) || truthy(call_method(future, N::cancelled))) return false;
    return call_method(future, N::exception).is(exc);
}

// The time-out of a wait: a TimeoutError that names the call and the time-out ("login did not
// finish within 3 s", the number as str.format writes it, whatever the locale). When the loop
// does not run by then (stopped by _stop or by the facade's release), nothing could have run the
// call, and the text says so.
[[noreturn]] void time_out(py::handle loop, py::handle timeout, const char* call) {
    py::str text = py::str("{} did not finish within {} s").format(call, timeout);
    if (!truthy(call_method(loop, N::is_running)))
        text = py::str(
                   "{}: the facade's event loop is not running (Wrapper._stop() and the facade's "
                   "release stop it), so nothing runs the call")
                   .format(text);
    pyglue::raise(py::reinterpret_borrow<py::object>(PyExc_TimeoutError)(text));
}

// The interpreter's submission and wait, through whatever asyncio.run_coroutine_threadsafe is.
// A TimeoutError that the coroutine itself raised (an operating-system connect time-out, say)
// reaches the caller unchanged.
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

// The same through a LoopCall. The call is let go of in ordinary code however the wait ends: when
// the loop is done with it, this is its last release, which can release the program's coroutine
// and run its finalisers (see drop).
void call_and_wait(py::object loop, py::object coroutine, py::object timeout, const char* call) {
    py::object lock = pyglue::steal(PyObject_CallNoArgs(g_allocate_lock));
    call_method(lock, N::acquire);
    py::object box = pyglue::box<LoopCall>(loop, std::move(coroutine), lock);
    LoopCall& pending = LoopCall::unbox(box);
    bool ended = pyglue::on_failure(
        [&] {
            call_method(loop, N::call_soon_threadsafe, pyglue::bound(g_start, box));
            return pending.wait(timeout);
        },
        [&] { pyglue::drop(box); });
    py::object failure = pending.take_failure();
    pyglue::drop(box);
    if (!ended) time_out(loop, timeout, call);
    if (failure) pyglue::raise(failure);
}

}  // namespace

void run_and_wait(py::object self, py::object coroutine, py::object timeout, const char* call) {
    // asyncio.run_coroutine_threadsafe is read before self._loop, as the Python call reads them.
    py::object submit = attr(global(N::asyncio), N::run_coroutine_threadsafe);
    py::object loop = attr(self, N::_loop);
    // What is no coroutine goes to the interpreter's submission, which refuses it with its own
    // TypeError.
    if (submit.ptr() == g_own_submit &&
        truthy(pyglue::steal(PyObject_CallOneArg(g_is_coroutine, coroutine.ptr()))))
        call_and_wait(std::move(loop), std::move(coroutine), std::move(timeout), call);
    else
        submit_and_wait(std::move(submit), std::move(loop), std::move(coroutine), std::move(timeout), call);
}

void bind_wait(py::module_& m) {
    if (!g_own_submit)
        g_own_submit = pyglue::import_from("asyncio.tasks", "run_coroutine_threadsafe").release().ptr();
    if (!g_is_coroutine)
        g_is_coroutine = pyglue::import_from("asyncio.coroutines", "iscoroutine").release().ptr();
    if (!g_convert_error)
        g_convert_error = pyglue::import_from("asyncio.futures", "_convert_future_exc").release().ptr();
    if (!g_cancelled_error)
        g_cancelled_error = pyglue::import_from("concurrent.futures", "CancelledError").release().ptr();
    if (!g_allocate_lock) g_allocate_lock = pyglue::import_from("_thread", "allocate_lock").release().ptr();
    if (!g_start) {
        g_start = pyglue::make_function(
                      m, "Wrapper.login.<locals>.start",
                      [](py::object box) { LoopCall::unbox(box).start(box); }, py::arg("call"))
                      .release()
                      .ptr();
    }
    if (!g_finish) {
        g_finish = pyglue::make_function(
                       m, "Wrapper.login.<locals>.finish",
                       [](py::object box, py::object task) { LoopCall::unbox(box).finish(task); },
                       py::arg("call"), py::arg("task"))
                       .release()
                       .ptr();
    }
}

}  // namespace dorvane_wrapper
