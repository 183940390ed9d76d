// pybrisko.Analysis: an analysis whose hooks are written in Python.
#include <cstddef>
#include <string>
#include <vector>

#include "python/PyBridges.h"
#include "python/pybrisko.h"

// ---- native side -------------------------------------------------------------

pyanalysis::pyanalysis(int nchip, int nchan) : Analysis(nchip, nchan, 256, 0.0, 1023.0) {}

// The native analysis is deleted by analysis_dealloc, not through this object.
pyanalysis::~pyanalysis() = default;

void pyanalysis::Analyze()
{
    {
        // One hold of the lock for the check and the call, once per event.
        PyLock lock;
        // Analyze is not in analysis_methods, so the attribute check succeeds only for a Python
        // subclass that defines its own Analyze. Without an interpreter, a bound object, or with
        // python_call() set, the native analysis runs instead.
        if (lock.active() && self() && !python_call() && PyObject_HasAttrString(self(), "Analyze")) {
            call_void_method("Analyze");
            return;
        }
    }
    // The native analysis waits for the fill lock: never while holding the
    // interpreter lock (see without_lock).
    Analysis::Analyze();
}

bool pyanalysis::data_valid(TellumData* record) const
{
    PyLock lock;
    if (!lock.active() || !self() || python_call())
        return Analysis::data_valid(record);
    // The Python side gets a new record object that holds a copy, not the framework's record
    // itself.
    PyRef wrapper(tellum_data_copy(record));
    if (!wrapper) {
        // Prints the pending Python error under the method's name; a record that cannot be wrapped
        // is rejected.
        ostrel_print_error(method_name("data_valid").c_str());
        return false;
    }
    // A record that the check could not pass is not valid.
    int valid = 1;
    if (!call_int_method(valid, "data_valid", "O", wrapper.get()))
        return false;
    // Any nonzero integer counts as valid: 2 gives true, and 0 gives false.
    return valid != 0;
}

void pyanalysis::decode(TellumData* record)
{
    PyLock lock;
    if (!lock.active() || !self() || python_call()) {
        Analysis::decode(record);
        return;
    }
    PyRef wrapper(tellum_data_copy(record));
    if (!wrapper) {
        ostrel_print_error(method_name("decode").c_str());
        return;
    }
    // The hook returns nothing, so a failing Python decode is not reported back to the native
    // caller.
    call_void_method("decode", "O", wrapper.get());
}

void pyanalysis::init_run()
{
    // Forwarded with no native fallback. When the object does not define its own hook, the type's
    // analysis_nothing answers, which only checks that the object was initialised.
    call_void_method("init_run");
}

void pyanalysis::end_run()
{
    call_void_method("end_run");
}

// ---- Python side -------------------------------------------------------------

namespace {

PyAnalysisObject* as_analysis(PyObject* self)
{
    // Valid for this type and its subclasses, whose instances all begin with the PyAnalysisObject
    // layout.
    return reinterpret_cast<PyAnalysisObject*>(self);
}

// The native analysis; null with RuntimeError for an object never set up.
pyanalysis* analysis_of(PyObject* self)
{
    pyanalysis* a = as_analysis(self)->ana;
    if (!a)
        PyErr_SetString(PyExc_RuntimeError, "Analysis - the object was not initialised");
    return a;
}

// Gives the object a new native analysis, which it owns; false with a
// Python error set for counts the analysis refuses.
bool bind_new_analysis(PyObject* self, int nchip, int nchan)
{
    pyanalysis* made = nullptr;
    // A throwing constructor becomes a Python error through native_call, for example ValueError
    // for counts the framework refuses.
    if (!native_call([&] { made = new pyanalysis(nchip, nchan); }))
        return false;
    made->set_object(self, false);
    // Stored only after construction succeeds, so a failure leaves ana null and analysis_of keeps
    // raising.
    as_analysis(self)->ana = made;
    return true;
}

int analysis_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* keywords[] = {"nchip", "nchan", nullptr};
    int nchip = 0;
    int nchan = 0;
    // Both counts are required integers, given by position or as nchip and nchan.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ii:Analysis.init", const_cast<char**>(keywords), &nchip,
                                     &nchan))
        return -1;
    // Modules may hold the analysis: it stays what it is.
    if (as_analysis(self)->ana) {
        PyErr_SetString(PyExc_RuntimeError, "Analysis.init: the analysis is set up already");
        return -1;
    }
    return bind_new_analysis(self, nchip, nchan) ? 0 : -1;
}

void analysis_dealloc(PyObject* self)
{
    // The object leaves the garbage collector's tracking before its contents are torn down, so the
    // collector never visits it half freed.
    PyObject_GC_UnTrack(self);
    // No module uses it: a module given it holds a reference.
    delete as_analysis(self)->ana;
    as_analysis(self)->ana = nullptr;
    ostrel_free_object(self);
}

// The analysis and the record of decode and data_valid called from Python.
// Null with an error set, or with `skip` set when the analysis is calling
// into Python itself (the type's own method was reached: nothing to do).
pyanalysis* record_call(PyObject* self, PyObject* args, const char* format, TellumData*& record, bool& skip)
{
    // Cleared first, so every return leaves skip defined for the caller.
    skip = false;
    PyObject* object = nullptr;
    if (!PyArg_ParseTuple(args, format, &object))
        return nullptr;
    pyanalysis* a = analysis_of(self);
    if (!a)
        return nullptr;
    if (a->external_call()) {
        skip = true;
        return nullptr;
    }
    // Null for anything that is not a record object, which becomes the TypeError below.
    record = tellum_data_record(object);
    if (!record) {
        PyErr_SetString(PyExc_TypeError, "Analysis - Invalid TellumData object");
        return nullptr;
    }
    return a;
}

PyObject* analysis_decode(PyObject* self, PyObject* args)
{
    TellumData* record = nullptr;
    bool skip = false;
    pyanalysis* a = record_call(self, args, "O:Analysis.decode", record, skip);
    // Null without skip means an error is already set.
    if (!a && !skip)
        return nullptr;
    if (a) {
        // Held over the call so that pyanalysis::decode, seeing python_call() set, takes the
        // native Analysis::decode path instead of calling back into Python.
        PyOstrel::PythonCallScope scope(a);
        a->decode(record);
    }
    Py_RETURN_NONE;
}

PyObject* analysis_data_valid(PyObject* self, PyObject* args)
{
    TellumData* record = nullptr;
    bool skip = false;
    pyanalysis* a = record_call(self, args, "O:Analysis.data_valid", record, skip);
    if (!a)
        return skip ? PyLong_FromLong(1) : nullptr;
    PyOstrel::PythonCallScope scope(a);
    // Answers the integer 0 or 1 rather than a bool, which the native side reads through
    // call_int_method.
    return PyLong_FromLong(a->data_valid(record) ? 1 : 0);
}

PyObject* analysis_nothing(PyObject* self, PyObject*)
{
    if (!analysis_of(self))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* analysis_resize(PyObject* self, PyObject* args)
{
    int nchip = 0;
    int nchan = 0;
    if (!PyArg_ParseTuple(args, "ii:Analysis.resize", &nchip, &nchan))
        return nullptr;
    pyanalysis* a = analysis_of(self);
    if (!a)
        return nullptr;
    // without_lock sits inside native_call, so an exception from Resize comes back with the
    // interpreter lock held again, as setting the Python error requires.
    if (!native_call([&] { without_lock([&] { a->Resize(nchip, nchan); }); }))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* analysis_add_hit(PyObject* self, PyObject* args)
{
    int channel = 0;
    if (!PyArg_ParseTuple(args, "i:Analysis.add_hit", &channel))
        return nullptr;
    pyanalysis* a = analysis_of(self);
    if (!a)
        return nullptr;
    // Read under the fill lock. With ntot 64, channels 0 to 63 are accepted and 64 raises
    // ValueError.
    const int ntot = read_shape(*a, [a] { return a->Ntot(); });
    if (channel < 0 || channel >= ntot)
        return PyErr_Format(PyExc_ValueError, "Analysis.add_hit: channel %d is outside 0 to %d", channel,
                            ntot - 1);
    // The hits wait for the event that the monitor thread analyses, which
    // may itself wait for the interpreter lock.
    without_lock([&] { a->add_hit(channel); });
    Py_RETURN_NONE;
}

PyObject* analysis_nhits(PyObject* self, PyObject*)
{
    pyanalysis* a = analysis_of(self);
    if (!a)
        return nullptr;
    int n = 0;
    // The count is taken with the interpreter lock given up, like add_hit, because it may wait for
    // the monitor thread.
    without_lock([&] { n = a->nhits(); });
    return PyLong_FromLong(n);
}

PyObject* analysis_pop_hit(PyObject* self, PyObject*)
{
    pyanalysis* a = analysis_of(self);
    if (!a)
        return nullptr;
    int hit = -1;
    without_lock([&] { hit = a->pop_hit(); });
    return PyLong_FromLong(hit);
}

PyObject* analysis_compute_pedestals(PyObject* self, PyObject* args)
{
    PyObject* sequence = nullptr;
    // pulse defaults to 1, so hits are looked for unless 0 is passed.
    int pulse = 1;
    if (!PyArg_ParseTuple(args, "O|i:Analysis.compute_pedestals", &sequence, &pulse))
        return nullptr;
    pyanalysis* a = analysis_of(self);
    if (!a)
        return nullptr;
    if (!PySequence_Check(sequence)) {
        PyErr_SetString(PyExc_TypeError, "Argument of compute_pedestals should be a sequence");
        return nullptr;
    }
    std::vector<int> channels;
    try {
        const int ntot = read_shape(*a, [a] { return a->Ntot(); });
        // Each channel must lie between 0 and ntot-1; an entry out of range, or one that is not an
        // integer, raises the SeqException turned into the Python error below.
        for (long c : import_int_sequence(sequence, 0, ntot - 1))
            channels.push_back(static_cast<int>(c));
    } catch (const SeqException& e) {
        e.set_error("Analysis.compute_pedestals: ");
        return nullptr;
    }
    // The method is chosen once, before the interpreter lock is given up, from the current
    // pedestal settings.
    const bool normal = Analysis::current_pedestal_settings().normal_method;
    if (!native_call([&] {
            without_lock([&] {
                if (normal)
                    a->update_pedestals(channels, pulse != 0);
                else
                    a->update_pedestals_fast(channels, pulse != 0);
            });
        }))
        return nullptr;
    Py_RETURN_NONE;
}

// These names are the ones the native hooks call by name, so a Python object without its own
// decode, data_valid, init_run or end_run reaches these.
PyMethodDef analysis_methods[] = {
    {"decode", analysis_decode, METH_VARARGS, "Decodes the record into the channels' values."},
    {"data_valid", analysis_data_valid, METH_VARARGS, "1 when the record can be analysed, else 0."},
    {"init_run", analysis_nothing, METH_NOARGS, "Called when a run starts."},
    {"end_run", analysis_nothing, METH_NOARGS, "Called when a run ends."},
    {"resize", analysis_resize, METH_VARARGS, "Change the number of chips and channels.\n"},
    {"add_hit", analysis_add_hit, METH_VARARGS, "Adds a hit on the channel."},
    {"nhits", analysis_nhits, METH_NOARGS, "The number of hits held."},
    {"pop_hit", analysis_pop_hit, METH_NOARGS, "Removes and returns the latest hit; -1 when none."},
    {"compute_pedestals", analysis_compute_pedestals, METH_VARARGS,
     "Updates the pedestals and noise of the channels; pulse: look for hits."},
    {nullptr, nullptr, 0, nullptr},
};

enum class Attr { Nchip, Nchan, Ntot, RangeMin, RangeMax, Nbins };

PyObject* analysis_get(PyObject* self, void* closure)
{
    pyanalysis* a = analysis_of(self);
    if (!a)
        return nullptr;
    // The whole lambda runs under the fill lock, so the values match one another even if another
    // thread resizes. Waiting for this lock with the interpreter lock held cannot deadlock,
    // because no holder of the fill lock waits for the interpreter.
    return read_shape(*a, [a, closure]() -> PyObject* {
        switch (static_cast<Attr>(reinterpret_cast<intptr_t>(closure))) {
        case Attr::Nchip: return PyLong_FromLong(a->Nchip());
        case Attr::Nchan: return PyLong_FromLong(a->Nchan());
        case Attr::Ntot: return PyLong_FromLong(a->Ntot());
        case Attr::RangeMin: return PyFloat_FromDouble(a->get_range_min());
        case Attr::RangeMax: return PyFloat_FromDouble(a->get_range_max());
        case Attr::Nbins: return PyLong_FromLong(a->get_nbins());
        }
        // Reached only for a closure outside Attr; the answer is None.
        Py_RETURN_NONE;
    });
}

void* attr(Attr a)
{
    // Stores the enum in the getset closure pointer; analysis_get casts it back.
    return reinterpret_cast<void*>(static_cast<intptr_t>(a));
}

PyGetSetDef analysis_getset[] = {
    {"nchip", analysis_get, nullptr, "Number of chips", attr(Attr::Nchip)},
    {"nchan", analysis_get, nullptr, "Number of channels per chip", attr(Attr::Nchan)},
    {"ntot", analysis_get, nullptr, "Total number of channels", attr(Attr::Ntot)},
    {"range_min", analysis_get, nullptr, "Lower end of the signal histograms", attr(Attr::RangeMin)},
    {"range_max", analysis_get, nullptr, "Upper end of the signal histograms", attr(Attr::RangeMax)},
    {"nbins", analysis_get, nullptr, "Number of bins of the signal histograms", attr(Attr::Nbins)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject make_analysis_type()
{
    // The offset of dict gives each instance its own attribute dictionary, so Python code can set
    // attributes on the analysis.
    PyTypeObject t = ostrel_new_type("pybrisko.Analysis", sizeof(PyAnalysisObject), "Analysis class",
                                     offsetof(PyAnalysisObject, dict));
    t.tp_methods = analysis_methods;
    t.tp_getset = analysis_getset;
    t.tp_init = analysis_init;
    t.tp_dealloc = analysis_dealloc;
    return t;
}

} // namespace

PyTypeObject brisko_analysis_Type = make_analysis_type();

extern "C" {

int register_analysis(PyObject* dict)
{
    return ostrel_register_class(dict, "Analysis", &brisko_analysis_Type);
}

int PyBrisko_Analysis_Check(PyObject* object)
{
    // Accepts subclasses too; a null object gives 0.
    return object && PyObject_TypeCheck(object, &brisko_analysis_Type);
}

PyObject* PyBrisko_Analysis_New(int nchip, int nchan)
{
    // tp_alloc skips tp_init, so the native analysis is bound directly below. The result is a new
    // reference, or NULL with a Python error set.
    PyObject* object = PyType_Ready(&brisko_analysis_Type) < 0
                           ? nullptr
                           : brisko_analysis_Type.tp_alloc(&brisko_analysis_Type, 0);
    if (object && !bind_new_analysis(object, nchip, nchan))
        Py_CLEAR(object);
    return object;
}

} // extern "C"
