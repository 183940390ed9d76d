/*
 * Runs one data stream of a board as a DAQ module: it holds the stream's settings, drives its
 * runs, and queues its events for the run loop. Each setting is a Par sharing the chip set's
 * recursive lock and is bound to a method that sends its value to the board through the manager
 * (Fenrow) and the stream record on the module's node. Run control (PrepareForRun, Start, Stop,
 * Pause, Continue) keeps in_run and paused under run_mutex, so that board_back and the loader
 * threads it starts agree on whether to restart the stream. Events reach the queue through
 * push_data and leave through getData. Their row layout follows from the readout mode, the
 * adjacent count and the chip set, and a layout change an open run file refuses is blocked. Loader
 * threads that resend the whole configuration are kept in one process-wide list, so a module or
 * manager that goes can stop and join them first.
 */
#include "fenrow/streams/FenrowStream.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <memory>
#include <sstream>
#include <thread>

#include <pthread.h>

#include "config/PathUtils.h"
#include "daq/ParseOpt.h"
#include "daq/Scan.h"
#include "fenrow/Fenrow.h"
#include "fenrow/net/ModuleNode.h"
#include "fenrow/net/Packets.h"
#include "fenrow/net/PendingCommands.h"
#include "fenrow/streams/FenrowAnalysis.h"
#include "ostrel/Exception.h"
#include "ostrel/Log.h"
#include "ostrel/TellumData.h"

namespace Ostrel {

namespace {

// How long getData waits for the event that hasData announced.
const int get_data_wait_ms = 100;
// The chip type that selects the high-dynamic-range path: the HDRanalysis, serial readout, vfp
// sent as selector 5 on stream field 4, polarity taken from chip 0, and the preampDAC command.
const int chip_type_hdr = TAmanager::hdr;

// A scan value or command value as an int: truncated, and held inside the
// range of int (NaN gives 0).
int to_int(double v)
{
    // NaN is checked first because both range tests below are false for NaN, and casting it to int
    // is undefined. For example, 3.9 gives 3, -2.7 gives -2 and 1e12 gives INT_MAX.
    if (std::isnan(v))
        return 0;
    if (v <= static_cast<double>(INT_MIN))
        return INT_MIN;
    if (v >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(v);
}

// strtol reads a leading decimal number, and text with no number gives 0. A value beyond int's
// range is held at INT_MIN or INT_MAX.
int to_int(const std::string& text)
{
    const long v = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::max<long>(INT_MIN, std::min<long>(INT_MAX, v)));
}

// A non-negative decimal number and nothing else; false otherwise.
bool read_channel(const std::string& text, long& out)
{
    const std::string t = trim_str(text);
    // Nine digits at most keep the value below 10^9, so strtol can neither overflow nor exceed
    // int. Signs, blanks inside the text and exponents are refused: "-3", "+3", "1e2" and "" all
    // give false.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::strtol(t.c_str(), nullptr, 10);
    return true;
}

// Higher channels than the largest chip set can hold are never listed, so
// that a mistyped range cannot fill memory.
const long channel_limit = static_cast<long>(TAmanager::max_chips) * TAchip::max_channels;

// The module whose own forcing of a pedestal run is under way on this
// thread: a pedestal run writes no events, so the layout a run file holds
// does not bind it.
thread_local const FenrowStream* forcing_module = nullptr;

// Sets forcing_module for the guard's lifetime and puts back the previous value on exit, including
// on an exception. Because forcing_module is thread_local, only settings made on this thread skip
// the layout refusal.
struct Forcing {
    explicit Forcing(const FenrowStream* m) : before(forcing_module) { forcing_module = m; }
    ~Forcing() { forcing_module = before; }
    const FenrowStream* before;
};

// The running loaders of every module, so that a board manager that goes
// finds those that send through it. Never destroyed: a module may go at exit.
struct Loader {
    // The module the loader works for, which stop_loaders_where matches its predicate against.
    FenrowStream* module;
    std::thread thread;
    // Shared with the thread and set once work returns, so start_loader can join and drop finished
    // entries without waiting on running ones.
    std::shared_ptr<std::atomic<bool>> done;
};

// The mutex guards running and is held while threads are joined.
struct Loaders {
    std::mutex mutex;
    std::list<Loader> running;
};

Loaders& loaders()
{
    // Built on first use; the function-local static is initialised once, even under concurrent
    // first calls.
    static auto* all = new Loaders;
    return *all;
}

} // namespace

// Appends every channel named in text to list, then sorts and dedupes the whole list, including
// what it already held, and returns its size. Items are single channels or ranges "a-b", and
// malformed items are skipped. For example, "5,2-4,3,x" gives 2 3 4 5 and returns 4.
int channel_list(const std::string& text, std::vector<int>& list)
{
    std::vector<std::string> items;
    stringtok(items, text, ",");
    for (const std::string& item : items) {
        // The first dash splits the item, so "-3" (empty first part) and "2-3-4" (second part
        // "3-4") both fail read_channel and are skipped.
        const std::string::size_type dash = item.find('-');
        long first = 0;
        long last = 0;
        if (dash == std::string::npos) {
            if (!read_channel(item, first))
                continue;
            last = first;
        } else if (!read_channel(item.substr(0, dash), first) || !read_channel(item.substr(dash + 1), last)) {
            continue;
        }
        // A reversed range "7-3" lists 3 to 7. The top is then cut to channel_limit - 1, and a
        // range starting above that limit lists nothing.
        if (first > last)
            std::swap(first, last);
        last = std::min(last, channel_limit - 1);
        for (long c = first; c <= last; ++c)
            list.push_back(static_cast<int>(c));
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return static_cast<int>(list.size());
}

// The queue's byte bound is the larger of queue_bytes and the manager's receive budget, or the
// server default without a manager. The chip and channel counts start from the stream record when
// there is one.
FenrowStream::FenrowStream(const DAQid& id, unsigned long address, int hyb, FenrowModuleData* data)
    : GenModule(id, address), hybrid_id(hyb), module_data(data),
      queue(queue_capacity,
            std::max(queue_bytes, data && data->manager ? data->manager->receive_budget()
                                                        : DAQServer::DEFAULT_RECEIVE_BUDGET))
{
    DataStream* s = get_stream();
    int chip_type = TAmanager::gp7;
    unsigned long fw = 0;
    if (s) {
        // The chip count is held within 1..max_chips and nchan is channels per chip. For example,
        // a record with 256 channels on 2 chips gives nchan 128, and one with 0 chips gives 1
        // chip.
        nchip = std::max(1, std::min(static_cast<int>(s->nchip()), TAmanager::max_chips));
        nchan = std::max(1, s->nchan() / nchip);
        chip_type = static_cast<int>(s->chip_type());
        fw = s->firmware();
    }

    // Every setting shares the chip set's lock (chips_lock()): the chip set
    // is made first, and added in its place.
    ta = new Par<TAmanager>(TAmanager(TAmanager::gp3, 1));
    // Every Par made below is given this mutex, so reading or setting any of them serialises with
    // the chip set.
    std::recursive_mutex& lock = ta->mutex();
    threshold = new_par(&FenrowStream::set_threshold, new Par<int>(50, lock));
    add_par("threshold", threshold);
    mbias = new Par<std::vector<int>>(std::vector<int>(4, 1460), lock);
    add_par("mbias", mbias);
    vfp = new_par(&FenrowStream::set_vfp, new Par<int>(610, lock));
    add_par("vfp", vfp);
    vthrh = new_par(&FenrowStream::set_vthrh, new Par<int>(1500, lock));
    add_par("vthrh", vthrh);
    vfsf = new_par(&FenrowStream::set_vfsf, new Par<int>(125, lock));
    add_par("vfsf", vfsf);
    vfss = new_par(&FenrowStream::set_vfss, new Par<int>(150, lock));
    add_par("vfss", vfss);
    test_pulse = new_par(&FenrowStream::set_testpulse, new Par<int>(50, lock));
    add_par("test_pulse", test_pulse);
    test_point = new_par(&FenrowStream::set_testpoint, new Par<int>(50, lock));
    add_par("test_point", test_point);
    hold_delay = new_par(&FenrowStream::set_hold_delay, new Par<int>(150, lock));
    add_par("hold_delay", hold_delay);
    ro_mode = new_par(&FenrowStream::set_ro_mode, new Par<int>(RO_ADJACENT, lock));
    add_par("ro_mode", ro_mode);
    nadj = new_par(&FenrowStream::set_nadj, new Par<int>(s ? static_cast<int>(s->nadj()) : 0, lock));
    add_par("nadj", nadj);
    new_par(&FenrowStream::set_ta, ta);
    add_par("ta", ta);
    nchip_par = new_par(&FenrowStream::set_nchip, new Par<int>(nchip, lock));
    add_par("nchip", nchip_par);
    hold = new_par(&FenrowStream::set_hold, new Par<bool>(false, lock));
    add_par("hold", hold);
    trg_type = new_par(&FenrowStream::set_trg_type, new Par<int>(1, lock));
    add_par("trg_type", trg_type);
    vout = new_par(&FenrowStream::set_vout, new Par<bool>(false, lock));
    add_par("Vout", vout);
    polarity = new_par(&FenrowStream::set_polarity, new Par<int>(0, lock));
    add_par("polarity", polarity);
    ctw = new_par(&FenrowStream::set_ctw, new Par<int>(20, lock));
    add_par("ctw", ctw);
    // coincidence has no bound method: it only takes effect through the mask set_trg_type sends
    // the next time the trigger type is set.
    coincidence = new Par<bool>(false, lock);
    add_par("coincidence", coincidence);

    // The chip set first, so that the analysis has its channels.
    TAmanager& chip_set = ta->get_value();
    chip_set.SetChipType(static_cast<TAmanager::ChipType>(chip_type));
    chip_set.Resize(nchip);
    // The chip set's own channels per chip, when it knows them, override the count derived from
    // the stream record.
    if (chip_set.Nchan() > 0)
        nchan = chip_set.Nchan();
    // The record is rewritten with the clamped chip count and the resulting total channels.
    if (s) {
        s->set_nchip(chip_set.Nchip());
        s->set_nchan(chip_set.Nchip() * nchan);
    }

    if (chip_type == chip_type_hdr) {
        // High-dynamic-range streams start in serial readout.
        ro_mode->set_value(RO_SERIAL, false);
        set_analysis(new HDRanalysis(nchip, nchan, fw));
    } else {
        set_analysis(new FenrowAnalysis(nchip, nchan, fw, FenrowAnalysis::ordinary));
    }
    // The pedestal and noise lists are sized to the analysis's total channels, which is why the
    // analysis is set first.
    set_default_pedestals();
    // Linked last: the board manager's thread may hand the firmware on
    // through the stream record from now on.
    if (s)
        s->set_module(this);
}

// The order matters: the cancel flag ends a loader's command waits, the join ensures no loader
// still uses the module, and unlinking the record stops the board manager from handing data here.
// The queue is shut down before it is cleared, the analysis is dropped, and module_data, which the
// module owns, is deleted last.
FenrowStream::~FenrowStream()
{
    // A loader uses the module, and what it points at, until it returns.
    loading_cancelled = true;
    stop_loaders_where([this](const FenrowStream& m) { return &m == this; });
    if (DataStream* s = get_stream()) {
        if (s->get_module() == this)
            s->set_module(nullptr);
    }
    queue.shutdown();
    queue.clear();
    set_analysis(nullptr);
    delete module_data;
}

Fenrow* FenrowStream::manager() const
{
    return module_data ? module_data->manager : nullptr;
}

ModuleNode* FenrowStream::node() const
{
    return module_data ? module_data->node : nullptr;
}

DataStream* FenrowStream::get_stream() const
{
    ModuleNode* n = node();
    // The stream is looked up on the node by this module's address; there is none without a node.
    return n ? n->stream(static_cast<int>(get_address())) : nullptr;
}

unsigned long FenrowStream::get_firmware() const
{
    const DataStream* s = get_stream();
    return s ? s->firmware() : 0;
}

void FenrowStream::set_analysis_firmware(unsigned long fw)
{
    // Only a FenrowAnalysis takes the firmware; any other analysis, or none, leaves it unchanged.
    if (auto* a = dynamic_cast<FenrowAnalysis*>(get_analysis()))
        a->set_firmware(fw);
}

// ---- settings ----------------------------------------------------------------

void FenrowStream::set_threshold(int value)
{
    // Without a manager a setting is only stored. The same holds for every send below.
    if (Fenrow* m = manager())
        m->set_threshold(node(), 0, value, hybrid_id);
}

void FenrowStream::send_bias(int selector, int value, int stream)
{
    if (Fenrow* m = manager())
        m->send_config_bias(node(), 0, selector, value, stream);
}

void FenrowStream::set_vfp(int value)
{
    // The lock keeps the chip type read here consistent with set_ta, which writes it under the
    // same lock.
    std::lock_guard<std::recursive_mutex> lock(chips_lock());
    const DataStream* s = get_stream();
    // The high-dynamic-range boards take it on stream field 4 as selector 5.
    if (s && static_cast<int>(s->chip_type()) == chip_type_hdr)
        send_bias(5, value, 4);
    else
        send_bias(3, value, hybrid_id);
}

void FenrowStream::set_vthrh(int value)
{
    // Selectors 4 to 8 (vthrh, vfsf, vfss, test pulse, test point) all go to this module's hybrid.
    send_bias(4, value, hybrid_id);
}

void FenrowStream::set_vfsf(int value)
{
    send_bias(5, value, hybrid_id);
}

void FenrowStream::set_vfss(int value)
{
    send_bias(6, value, hybrid_id);
}

void FenrowStream::set_testpulse(int value)
{
    send_bias(7, value, hybrid_id);
}

void FenrowStream::set_testpoint(int value)
{
    send_bias(8, value, hybrid_id);
}

void FenrowStream::set_hold_delay(int value)
{
    if (Fenrow* m = manager())
        m->set_hold_delay(node(), hybrid_id, value);
}

void FenrowStream::set_ctw(int value)
{
    if (Fenrow* m = manager())
        m->set_ctw(node(), hybrid_id, value);
}

void FenrowStream::send_trigger(int type, int mask)
{
    if (Fenrow* m = manager())
        m->set_trg_type(node(), 0, hybrid_id, type, mask);
}

void FenrowStream::set_trg_type(int value)
{
    std::lock_guard<std::recursive_mutex> lock(chips_lock());
    // The coincidence mask is 1 only for a global module with coincidence on. Stop always sends
    // mask 0.
    send_trigger(value, coincidence->get_value() && is_global() ? 1 : 0);
}

void FenrowStream::refuse_layout_change(const std::string& format, const char* setting)
{
    // The check is skipped only for this very module while its own forcing runs on this thread.
    if (forcing_module != this)
        refuse_format_change(format, setting);
}

void FenrowStream::send_readout_mode()
{
    // The command is built from the stream record, which another setting's
    // observer writes too.
    std::lock_guard<std::recursive_mutex> lock(chips_lock());
    DataStream* s = get_stream();
    if (!s)
        return;
    // The record is updated first, because the command the manager sends is built from the record.
    s->set_readout_mode(ro_mode->get_value(), nadj->get_value());
    if (Fenrow* m = manager())
        m->send_config_readout_mode(static_cast<int>(get_address()), node());
}

void FenrowStream::set_ro_mode(int)
{
    // The format lock spans the check and the send, so the format cannot change between the
    // refusal test and the command.
    std::lock_guard<std::recursive_mutex> lock(data_format_lock());
    refuse_layout_change(get_data_format(), "the readout mode");
    send_readout_mode();
}

std::string FenrowStream::adjacent_refusal(const std::string& n)
{
    return n + " adjacent channels refused; the readout-mode command carries 0 to " +
           std::to_string(MAX_ADJACENT);
}

void FenrowStream::set_nadj(int value)
{
    std::lock_guard<std::recursive_mutex> lock(data_format_lock());
    // The adjacent count is range-checked before the layout check, since the command has room only
    // for 0..MAX_ADJACENT.
    if (value < 0 || value > MAX_ADJACENT)
        refuse(adjacent_refusal(std::to_string(value)));
    refuse_layout_change(get_data_format(), "the number of adjacent channels");
    if (DataStream* s = get_stream())
        s->set_nadj(value);
    send_readout_mode();
}

void FenrowStream::set_vout(bool on)
{
    std::lock_guard<std::recursive_mutex> lock(chips_lock());
    if (DataStream* s = get_stream())
        s->set_vout(on);
    send_readout_mode();
}

void FenrowStream::set_polarity(int value)
{
    std::lock_guard<std::recursive_mutex> lock(chips_lock());
    if (DataStream* s = get_stream())
        s->set_polarity(value);
    send_readout_mode();
}

void FenrowStream::set_hold(bool on)
{
    std::lock_guard<std::recursive_mutex> lock(chips_lock());
    if (DataStream* s = get_stream())
        s->set_hold(on);
}

void FenrowStream::set_ta(const TAmanager& value)
{
    // Called under the chip set's lock, with the new chip set in place.
    refuse_layout_change(get_data_format(), "the chip set");
    if (DataStream* s = get_stream()) {
        s->set_nchip(value.Nchip());
        s->set_nchan(value.Ntot());
        s->set_chip_type(value.GetChipType());
    }
    load_register();
}

void FenrowStream::load_register()
{
    // The manager is checked before taking the lock, so a module without one does no locking here.
    Fenrow* m = manager();
    if (!m)
        return;
    std::lock_guard<std::recursive_mutex> lock(chips_lock());
    m->send_config_register(node(), hybrid_id, chips());
}

void FenrowStream::set_nchip(int n)
{
    std::lock_guard<std::recursive_mutex> lock(chips_lock());
    DataStream* s = get_stream();
    TAmanager& chip_set = chips();
    // The analysis needs a chip, and a stream holds no more than the chip
    // set can.
    if (n < 1 || n > TAmanager::max_chips)
        refuse(std::to_string(n) + " chips refused; a stream holds 1 to " + std::to_string(TAmanager::max_chips));
    if (chip_set.Nchip() != n) {
        // The check uses the proposed count: for example, 2 chips of 128 going to 3 gives a serial
        // row of 384 words.
        refuse_layout_change(data_format_for(ro_mode->get_value(), nadj->get_value(),
                                             static_cast<long long>(chip_set.Nchan()) * n),
                             "the chip count");
        if (!chip_set.Resize(n))
            refuse(std::to_string(n) + " chips refused: the chip set cannot take them");
    }
    if (s) {
        s->set_nchip(n);
        s->set_nchan(chip_set.Ntot());
    }
    // The analysis keeps its channels per chip and changes only its chip count; the pedestal lists
    // are then refit to its new total.
    if (Analysis* a = get_analysis()) {
        if (a->Nchip() != n) {
            a->Resize(n, a->Nchan());
            fit_pedestal_lists();
        }
    }
    nchip = n;
    Fenrow* m = manager();
    // The hybrid configuration is sent with the record's id, and only when both a manager and a
    // record exist.
    if (m && s)
        m->send_config_hybrid(0, static_cast<int>(s->id()), node());
}

void FenrowStream::set_mbias(int i, int v)
{
    // Stored and sent in one go, so that the board ends with the value kept.
    std::lock_guard<std::recursive_mutex> lock(chips_lock());
    std::vector<int>& values = mbias->get_value();
    // The index must fall inside the mbias vector (four entries by default). The board numbers
    // biases from 1, so index 0 is sent as 1.
    if (i < 0 || static_cast<std::size_t>(i) >= values.size()) {
        Ostrel::ostream log(Ostrel::LOG_ERROR);
        log << "Module " << get_id() << ": there is no main bias " << i << std::endl;
        return;
    }
    values[static_cast<std::size_t>(i)] = v;
    if (Fenrow* m = manager())
        m->send_config_mbias(node(), 0, i + 1, v, hybrid_id);
}

template <class T>
void FenrowStream::resend(Par<T>* p)
{
    // Read and set under one lock: a value set meanwhile on another thread
    // is not put back to the one read.
    std::lock_guard<std::recursive_mutex> lock(p->mutex());
    // Setting a Par to the value it already holds runs its bound method again, which sends the
    // value to the board.
    p->set_value(p->get_value(), true);
}

template <class T>
void FenrowStream::resend_unless_refused(Par<T>* p)
{
    // A refused value is left off the board while the caller goes on with the next setting.
    try {
        resend(p);
    } catch (const ParameterRefused&) {
    }
}

bool FenrowStream::start_loader(std::function<void()> work)
{
    Loaders& all = loaders();
    std::lock_guard<std::mutex> lock(all.mutex);
    // Finished loaders are reaped first; their done flag is set, so each join returns at once.
    for (auto it = all.running.begin(); it != all.running.end();) {
        if (!it->done->load()) {
            ++it;
            continue;
        }
        it->thread.join();
        it = all.running.erase(it);
    }
    // The flag is read under the list lock, which stop_loaders_where also takes: a module being
    // destroyed either has its new loader in the list to join, or gets none.
    if (loading_cancelled)
        return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), done] {
        // The two-argument pthread_setname_np is the Linux form, whose names are limited to 15
        // characters.
        pthread_setname_np(pthread_self(), "fenrow-loader");
        work();
        *done = true;
    });
    all.running.push_back(Loader{this, std::move(thread), std::move(done)});
    return true;
}

void FenrowStream::stop_loaders(const Fenrow* manager)
{
    // This stops every loader whose module sends through the given manager, for use when that
    // manager goes away.
    stop_loaders_where([manager](const FenrowStream& m) { return m.manager() == manager; });
}

void FenrowStream::stop_loaders_where(const std::function<bool(const FenrowStream&)>& which)
{
    // Joined under the lock: a module whose loader is being joined here
    // cannot go meanwhile, since its destructor waits for the lock first.
    // The waits end within 0.1 s of the cancel.
    Loaders& all = loaders();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (auto it = all.running.begin(); it != all.running.end();) {
        if (!which(*it->module)) {
            ++it;
            continue;
        }
        // Setting the flag ends the loader's command waits, after which it returns and the join
        // completes.
        it->module->loading_cancelled = true;
        it->thread.join();
        it = all.running.erase(it);
    }
}

// Resends the configuration in four stages, each followed by a wait for the board to complete its
// commands: hold and Vout; polarity, readout mode and adjacent count; the register; then chip
// count, main biases and the other settings. It returns false as soon as loading is cancelled.
bool FenrowStream::load_config_values(bool wait_between)
{
    // The wait runs without the lock and gives up when loading_cancelled is set. Without a
    // manager, or with wait_between false, it only reports the flag.
    auto wait = [this, wait_between] {
        Fenrow* m = manager();
        if (m && wait_between)
            m->wait_for_command_completion(-1, &loading_cancelled);
        return !loading_cancelled;
    };
    // Each step reads and sends under the settings lock, and waits for the
    // board without it.
    std::unique_lock<std::recursive_mutex> lock(chips_lock());
    DataStream* s = get_stream();
    // "hold" only reaches the stream record, whose readout-mode command
    // carries it: a value read from the configuration would never get there.
    if (s)
        s->set_hold(hold->get_value());
    resend(vout);
    lock.unlock();
    if (!wait())
        return false;
    lock.lock();
    // On high-dynamic-range streams the polarity setting is taken from chip 0, so the readout-mode
    // command carries the chip's value.
    if (s && static_cast<int>(s->chip_type()) == chip_type_hdr) {
        const TAchip* c = chips().chip(0);
        polarity->set_value(c && c->Polarity() ? 1 : 0, true);
    }
    // Settings changed without notice to a layout that an open run file
    // refuses stay off the board (the refusal is in the log); the others
    // still go.
    resend_unless_refused(ro_mode);
    // The adjacent count is not resent in scope mode.
    if (ro_mode->get_value() != RO_SCOPE)
        resend_unless_refused(nadj);
    lock.unlock();
    if (!wait())
        return false;
    load_register();
    if (!wait())
        return false;
    lock.lock();
    try {
        // A chip count refused because of the layout is skipped, as at resend_unless_refused.
        nchip_par->set_value(chips().Nchip(), true);
    } catch (const ParameterRefused&) {
    }
    // The biases are copied first because set_mbias writes into the same vector; at most the first
    // four are sent.
    const std::vector<int> biases = mbias->get_value();
    for (int i = 0; i < 4 && static_cast<std::size_t>(i) < biases.size(); ++i)
        set_mbias(i, biases[static_cast<std::size_t>(i)]);
    for (Par<int>* p : {hold_delay, threshold, vthrh, vfp, vfsf, vfss, test_pulse, test_point, trg_type, ctw})
        resend(p);
    lock.unlock();
    return wait();
}

void FenrowStream::fit_pedestal_lists()
{
    Analysis* a = get_analysis();
    if (!a)
        return;
    // Existing values are kept and the lists are padded with defaults or cut. For example, going
    // from 256 to 384 channels keeps the first 256 values and adds 128 defaults. Nothing is set
    // when both sizes already match.
    const std::size_t n = static_cast<std::size_t>(a->Ntot());
    std::vector<double> ped = get_par_value<std::vector<double>>("pedestal");
    std::vector<double> noise = get_par_value<std::vector<double>>("noise");
    if (ped.size() == n && noise.size() == n)
        return;
    ped.resize(n, default_pedestal);
    noise.resize(n, default_noise);
    set_par("pedestal", ped, false);
    set_par("noise", noise, false);
    copy_pedestals();
}

void FenrowStream::fit_analysis()
{
    Analysis* a = get_analysis();
    if (!a)
        return;
    // The stream record and the analysis follow the chip set together.
    std::lock_guard<std::recursive_mutex> lock(chips_lock());
    // A chip set with no chips leaves everything unchanged, and an unknown channel count falls
    // back to the analysis's own count.
    const int n = chips().Nchip();
    int per = chips().Nchan();
    if (n < 1)
        return;
    // The high-dynamic-range analysis keeps its 64 channels per chip.
    if (per < 1 || dynamic_cast<HDRanalysis*>(a))
        per = a->Nchan();
    a->Resize(n, per);
    nchip = n;
    nchan = per;
    if (DataStream* s = get_stream()) {
        s->set_nchip(n);
        s->set_nchan(n * per);
    }
    fit_pedestal_lists();
}

void FenrowStream::set_default_pedestals()
{
    // With no analysis, both lists become empty.
    Analysis* a = get_analysis();
    const std::size_t n = a ? static_cast<std::size_t>(a->Ntot()) : 0;
    set_par("pedestal", std::vector<double>(n, default_pedestal), false);
    set_par("noise", std::vector<double>(n, default_noise), false);
    copy_pedestals();
}

void FenrowStream::print_pedestals()
{
    std::ostringstream os;
    os << "Pedestals[" << get_id() << "]" << std::endl;
    // The values are collected in one string and written in a single call, so lines from other
    // threads do not interleave with them.
    for (double v : get_par_value<std::vector<double>>("pedestal"))
        os << v << " ";
    os << std::endl;
    std::cout << os.str() << std::flush;
}

// ---- run control ---------------------------------------------------------------

void FenrowStream::log_run_step(const char* what)
{
    Ostrel::ostream log(Ostrel::LOG_INFO);
    log << what << get_id() << "]" << std::endl;
}

int FenrowStream::PrepareForRun()
{
    // This clears leftovers from the previous run and resends the trigger type and ctw. Only a
    // pedestal run is forced further: pedestal defaults, noise 1.0, trigger type 3 and serial
    // readout.
    log_run_step("\t+-> Module.PrepareForRun [");
    // A datagram taken just as the last run stopped may have come after the
    // run loop's last look at the queue: it belongs to no run, and above all
    // not to this one.
    queue.clear();
    {
        std::lock_guard<std::recursive_mutex> lock(chips_lock());
        set_trg_type(trg_type->get_value());
        set_ctw(ctw->get_value());
    }
    if (get_run_type() != RunType::Pedestal)
        return 0;
    {
        Ostrel::ostream log(Ostrel::LOG_INFO);
        log << "Forcing parameters for a Pedestal run" << std::endl;
    }
    if (Analysis* a = get_analysis()) {
        const std::size_t n = static_cast<std::size_t>(a->Ntot());
        set_par("pedestal", std::vector<double>(n, default_pedestal), false);
        set_par("noise", std::vector<double>(n, 1.0), false);
        copy_pedestals();
    }
    std::lock_guard<std::recursive_mutex> lock(chips_lock());
    // The originals are saved only on the first forcing, so a second PrepareForRun before Stop
    // does not save the forced values as originals.
    if (!forced.exchange(true)) {
        saved_trg_type = trg_type->get_value();
        saved_ro_mode = ro_mode->get_value();
    }
    // The guard lets the forced readout mode pass the layout refusal; pedestal runs write no
    // events.
    Forcing own(this);
    trg_type->set_value(3, true);
    ro_mode->set_value(RO_SERIAL, true);
    return 0;
}

int FenrowStream::Start(int)
{
    log_run_step("\t+-> Module.Start         [");
    reset_evt_counter();
    // n_dropped keeps counting across runs, so Stop takes this run's losses as the difference from
    // this baseline.
    dropped_at_start = queue.n_dropped();
    Fenrow* m = manager();
    ModuleNode* board = node();
    int sent = -1;
    // Before the run lock: it asks the other board managers for their
    // losses, which no thread does under a stream's lock.
    if (m)
        m->stream_started();
    {
        std::lock_guard<std::mutex> lock(run_mutex);
        in_run = true;
        paused = false;
        // The new run serial makes note_counter forget the previous run's last counter. The flags
        // and the start share run_mutex with board_back and its loader, so a restart sees a
        // consistent run state.
        run_serial.fetch_add(1, std::memory_order_release);
        if (m)
            sent = m->start_daq(hybrid_id, board);
    }
    // A board that is silent gets its start when it answers again.
    if (m && board && (sent != 0 || board->silent())) {
        Ostrel::ostream log(Ostrel::LOG_WARNING);
        log << "Module " << get_id() << ": board " << board->ip() << " does not answer: stream " << hybrid_id
            << (sent != 0 ? " is not started" : " may not have its start")
            << "; it gets its settings and its start when the board answers again" << std::endl;
    }
    if (Analysis* a = get_analysis())
        a->init_run();
    return 0;
}

int FenrowStream::Stop(int)
{
    log_run_step("\t+-> Module.Stop          [");
    Fenrow* m = manager();
    ModuleNode* board = node();
    // What the board sends until it has taken its stop belongs to the run:
    // its events before the acknowledgement are on the queue once it is
    // here, for the run's end to take. A board that does not answer holds
    // the end up for a while only.
    auto watch = std::make_shared<CommandWatch>();
    int sent = -1;
    {
        std::lock_guard<std::mutex> lock(run_mutex);
        in_run = false;
        paused = false;
        if (m)
            sent = m->send_daq_command(hybrid_id, false, board, watch);
    }
    if (m && board && sent == 0) {
        // The wait for the acknowledgement goes in 100 ms steps, up to the manager's stop_answer
        // seconds, and ends early once the manager's thread stops.
        const double bound = m->timing().stop_answer;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound);
        CommandFate fate = CommandFate::waiting;
        // Nothing takes the acknowledgement once the manager's thread ends.
        while ((fate = m->pending().wait_for(*watch, 100)) == CommandFate::waiting && m->is_running()
               && std::chrono::steady_clock::now() < until) {
        }
        if (fate != CommandFate::acknowledged) {
            Ostrel::ostream log(Ostrel::LOG_WARNING);
            log << "Module " << get_id() << ": board " << board->ip() << " has not acknowledged the stop of stream "
                << hybrid_id;
            if (fate == CommandFate::waiting)
                log << " within " << bound << " s";
            log << ": what it sends after is not in this run" << std::endl;
        } else if (!m->others_caught_up(bound)) {
            // Its events may have come to another manager's socket, which
            // hands them over as it gets to them.
            Ostrel::ostream log(Ostrel::LOG_WARNING);
            log << "Module " << get_id() << ": another board manager, which board " << board->ip()
                << " may send its events to, has not handled within " << bound
                << " s what came to it before the stop: what it hands over of it is not in this run" << std::endl;
        }
    }
    if (Analysis* a = get_analysis())
        a->end_run();
    {
        std::lock_guard<std::recursive_mutex> lock(chips_lock());
        // exchange(false) restores the saved values at most once per forcing. The trigger is then
        // resent with mask 0 whether or not the run was forced.
        if (forced.exchange(false)) {
            {
                Ostrel::ostream log(Ostrel::LOG_INFO);
                log << "Restoring trigger type and RO mode to original value" << std::endl;
            }
            Forcing own(this);
            trg_type->set_value(saved_trg_type, true);
            ro_mode->set_value(saved_ro_mode, true);
        }
        send_trigger(trg_type->get_value(), 0);
    }
    // For example, a baseline of 120 and 150 dropped now gives 30 lost; the baseline moves on so
    // the next run counts afresh.
    const unsigned long lost = queue.n_dropped() - dropped_at_start;
    dropped_at_start = queue.n_dropped();
    if (lost) {
        Ostrel::ostream log(Ostrel::LOG_WARNING);
        log << "Module " << get_id() << ": " << lost << " events dropped in this run: the event queue of "
            << queue.capacity() << " events or " << queue.max_bytes() / 1048576 << " MB was full" << std::endl;
        get_status().add_lost(lost);
    }
    if (m)
        m->stream_stopped(this, lost);
    return 0;
}

int FenrowStream::Pause()
{
    log_run_step("\t+-> Module.Pause         [");
    // Under run_mutex, so a restarting loader in board_back never starts a stream that is paused.
    std::lock_guard<std::mutex> lock(run_mutex);
    paused = true;
    if (Fenrow* m = manager())
        m->stop_daq(hybrid_id, node());
    return 0;
}

int FenrowStream::Continue()
{
    log_run_step("\t+-> Module.Continue      [");
    std::lock_guard<std::mutex> lock(run_mutex);
    paused = false;
    if (Fenrow* m = manager())
        m->start_daq(hybrid_id, node());
    return 0;
}

bool FenrowStream::board_back(bool restart)
{
    // Returns whether a run is on. In a run, resumed records 2 after a restart and 1 otherwise,
    // for note_counter to report with the next event.
    bool running;
    {
        std::lock_guard<std::mutex> lock(run_mutex);
        running = in_run;
    }
    if (!running) {
        // A board that started anew between runs has lost its settings: the
        // next run, which may start without a GetReady, needs them.
        if (restart)
            start_loader([this] { load_config_values(); });
        return false;
    }
    resumed.store(restart ? 2 : 1);
    if (restart) {
        // The loader restarts data taking only if loading was not cancelled and the run is still
        // on and unpaused when it finishes.
        start_loader([this] {
            if (!load_config_values())
                return;
            std::lock_guard<std::mutex> lock(run_mutex);
            if (in_run && !paused)
                if (Fenrow* m = manager())
                    m->start_daq(hybrid_id, node());
        });
    }
    return true;
}

void FenrowStream::note_counter(std::uint16_t counter)
{
    // A new run serial drops the stored counter, so the first event of a run is not compared
    // against the previous run's last counter.
    const unsigned serial = run_serial.load(std::memory_order_acquire);
    if (serial != counted_serial) {
        counted_serial = serial;
        have_counter = false;
    }
    if (have_counter && resumed.load(std::memory_order_relaxed)) {
        // Said once, with the first event after the silence.
        const bool went_on = resumed.exchange(0) == 1;
        ModuleNode* board = node();
        Ostrel::ostream log(Ostrel::LOG_WARNING);
        log << "Module " << get_id() << ": board " << (board ? board->ip() : std::string("?"))
            << " goes on in the run: its event counter went from " << last_counter << " to " << counter << ", "
            << static_cast<std::uint16_t>(counter - last_counter - 1u) << " events missed"
            << (went_on ? "" : " (it was started again: it may count anew)") << std::endl;
    } else if (!have_counter) {
        // A resume noted before this run's first event is dropped, since there is no earlier
        // counter to compare against.
        resumed.store(0, std::memory_order_relaxed);
    }
    have_counter = true;
    last_counter = counter;
}

int FenrowStream::GetReady()
{
    log_run_step("\t+-> Module.GetReady      [");
    // The result is ignored: a cancelled load still reports ready.
    load_config_values();
    return 0;
}

int FenrowStream::Reset()
{
    return 0;
}

int FenrowStream::Trigger()
{
    return 0;
}

int FenrowStream::flush()
{
    return 0;
}

// ---- events ----------------------------------------------------------------------

bool FenrowStream::push_data(ModuleData* data)
{
    // A null event is refused without touching the queue.
    if (!data)
        return false;
    return push_data(&data, 1) == 1;
}

std::size_t FenrowStream::push_data(ModuleData* const* data, std::size_t n)
{
    // Each item's reference is released whether or not it was queued; the caller hands over one
    // reference per item and gets back the number queued.
    const std::size_t queued = queue.push_events(data, n);
    for (std::size_t i = 0; i < n; ++i)
        data[i]->dec_ref();
    return queued;
}

bool FenrowStream::hasData()
{
    return queue.condition();
}

ModuleData* FenrowStream::getData()
{
    ModuleData* data = nullptr;
    try {
        // Waits up to get_data_wait_ms for an event. An Ostrel::Exception from the queue gives no
        // event and leaves the counter unchanged.
        data = queue.get_event(get_data_wait_ms);
    } catch (const Ostrel::Exception&) {
        return nullptr;
    }
    increase_evt_counter();
    // Records the module reads as TellumData are stamped with the module's running event count.
    if (TellumData* record = TellumData::from(data))
        record->event_counter = static_cast<std::uint32_t>(get_evt_counter());
    return data;
}

std::string FenrowStream::get_data_format()
{
    std::lock_guard<std::recursive_mutex> lock(chips_lock());
    // The serial row length is the chip set's channels per chip times its chips.
    return data_format_for(ro_mode->get_value(), nadj->get_value(),
                           static_cast<long long>(chips().Nchan()) * chips().Nchip());
}

// The format text is the fixed header fields plus a readout-specific tail. For example, serial
// with 256 words gives "data/256H}", sparse gives "chan/H,data/H}", and adjacent with 2 gives
// "chan/H,data/5H}". Any other mode gives an empty string.
std::string FenrowStream::data_format_for(int mode, int adjacent, long long serial_words)
{
    const std::string head = "fenrow {temp/d,daq_time/d,time/I,evtcnt/H,nchan/H,romode/H,";
    switch (mode) {
    case RO_SERIAL:
        return head + "data/" + std::to_string(serial_words) + "H}";
    case RO_SPARSE:
        return head + "chan/H,data/H}";
    case RO_ADJACENT:
        return head + "chan/H,data/" + std::to_string(2 * static_cast<long long>(adjacent) + 1) + "H}";
    default:
        return std::string();
    }
}

std::string FenrowStream::layout_refusal(int mode, int adjacent, const TAmanager& chip_set)
{
    std::lock_guard<std::recursive_mutex> lock(data_format_lock());
    return format_refusal(
        data_format_for(mode, adjacent, static_cast<long long>(chip_set.Nchan()) * chip_set.Nchip()),
        "the readout mode, the adjacent channels and the chip set");
}

std::size_t FenrowStream::data_row_size()
{
    long words = 0;
    std::lock_guard<std::recursive_mutex> lock(chips_lock());
    // A row is FENROW_PAYLOAD_HEAD plus 2 bytes per 16-bit word, matching data_format_for.
    // Adjacent with nadj 2 gives 1 + 5 = 6 words, so head + 12 bytes; an unknown mode gives 0.
    switch (ro_mode->get_value()) {
    case RO_SERIAL:
        words = static_cast<long>(chips().Nchan()) * chips().Nchip();
        break;
    case RO_SPARSE:
        words = 2;
        break;
    case RO_ADJACENT:
        words = 2 + 2 * static_cast<long>(nadj->get_value());
        break;
    default:
        return 0;
    }
    return words < 0 ? 0 : static_cast<std::size_t>(FENROW_PAYLOAD_HEAD + 2 * words);
}

namespace {

// The bytes of a record's payload, as far as the record says and the block
// holds: a record's size counts its header, and nothing is read past the
// block given.
std::size_t payload_bytes(const char* block, int size)
{
    if (!block || size < static_cast<int>(sizeof(TellumData)))
        return 0;
    std::uint32_t claimed = 0;
    // memcpy reads the size field without assuming the block is aligned.
    std::memcpy(&claimed, block + offsetof(TellumData, size), sizeof claimed);
    const std::size_t given = static_cast<std::size_t>(size) - sizeof(TellumData);
    // The payload is whichever is smaller: the bytes after the header in the block, or the
    // record's claimed size less the header. A claimed size no larger than the header gives 0.
    return std::min(given, claimed > sizeof(TellumData) ? claimed - sizeof(TellumData) : std::size_t{0});
}

} // namespace

// Gives one row that points into block just past the header, with no copy; the row is valid only
// as long as the block is.
const char* FenrowStream::rows_in_place(const char* block, int size, int& nrows, std::size_t& bytes)
{
    nrows = 0;
    bytes = 0;
    if (!block || size < static_cast<int>(sizeof(TellumData)))
        return nullptr;
    nrows = 1;
    bytes = payload_bytes(block, size);
    return block + sizeof(TellumData);
}

int FenrowStream::interpret_data_format(const char* block, int size, char** rows)
{
    if (!rows)
        return 0;
    *rows = nullptr;
    if (!block || size < static_cast<int>(sizeof(TellumData)))
        return 0;
    const std::size_t payload = payload_bytes(block, size);
    // The row is at least the expected size for the current layout, so a short record is padded
    // with zeros. At least one byte is allocated even when both sizes are 0.
    const std::size_t row = std::max(payload, data_row_size());
    // Zeros only where the record holds nothing: this runs for every event.
    char* out = new char[std::max<std::size_t>(row, 1)];
    std::memcpy(out, block + sizeof(TellumData), payload);
    std::memset(out + payload, 0, std::max<std::size_t>(row, 1) - payload);
    *rows = out;
    return 1;
}

unsigned int* FenrowStream::write_config(int& size)
{
    // One state of the settings, whatever a client sets meanwhile.
    std::lock_guard<std::recursive_mutex> lock(chips_lock());
    const std::vector<int>& biases = mbias->get_value();
    const unsigned long fw = get_firmware();
    // The layout is: firmware low and high 16 bits, threshold, readout mode, adjacent count, hold
    // delay, ctw, trigger type, bias count, then the biases. Four biases give 13 words; the array
    // comes from new[] and the caller owns it.
    size = 9 + static_cast<int>(biases.size());
    unsigned int* words = new unsigned int[static_cast<std::size_t>(size)];
    words[0] = static_cast<unsigned int>(fw & 0xFFFF);
    words[1] = static_cast<unsigned int>((fw >> 16) & 0xFFFF);
    words[2] = static_cast<unsigned int>(threshold->get_value());
    words[3] = static_cast<unsigned int>(ro_mode->get_value());
    words[4] = static_cast<unsigned int>(nadj->get_value());
    words[5] = static_cast<unsigned int>(hold_delay->get_value());
    words[6] = static_cast<unsigned int>(ctw->get_value());
    words[7] = static_cast<unsigned int>(trg_type->get_value());
    words[8] = static_cast<unsigned int>(biases.size());
    for (std::size_t i = 0; i < biases.size(); ++i)
        words[9 + i] = static_cast<unsigned int>(biases[i]);
    return words;
}

// ---- chips: scans and commands -------------------------------------------------

void FenrowStream::set_scan_point(ScanPoint& point)
{
    // Only scan runs apply scan points. The register is loaded once, after all the point's values
    // are in the chip set.
    if (get_run_type() != RunType::Scan)
        return;
    auto find = [&point](ScanType type, int& value) {
        auto it = point.find_type(type);
        if (it == point.end())
            return false;
        value = to_int(it->value());
        return true;
    };
    int v = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(chips_lock());
        TAmanager& chip_set = chips();
        Analysis* a = get_analysis();
        // The channel is applied first, so a trim in the same point goes to it. A channel outside
        // the analysis's range is ignored, and trim then uses the last channel selected, possibly
        // at an earlier point.
        if (find(ScanVar::channel, v) && v >= 0 && a && v < a->Ntot()) {
            selected_channel = v;
            chip_set.select_channel(v);
        }
        if (find(ScanVar::threshold, v))
            set_threshold(v);
        if (find(ScanVar::thrs_trim, v)) {
            // chip(i) is walked until it gives null, so every chip in the set takes the value.
            for (int i = 0; TAchip* c = chip_set.chip(i); ++i)
                c->thrs_dac(v);
        }
        if (find(ScanVar::trim, v))
            chip_set.trim_channel(selected_channel, v);
        // A pulse entry turns calibration off on every chip, while a cal_dac entry turns it on and
        // sets the DAC.
        if (find(ScanVar::pulse, v)) {
            for (int i = 0; TAchip* c = chip_set.chip(i); ++i)
                c->calib_ctrl(false)->calib_gen(false);
        }
        if (find(ScanVar::cal_dac, v)) {
            for (int i = 0; TAchip* c = chip_set.chip(i); ++i)
                c->calib_ctrl(true)->calib_gen(true)->calib_dac(v);
        }
    }
    load_register();
}

void FenrowStream::parse_command(const std::string& text)
{
    // Each option pairs a channel list with a value. Commands other than these three are ignored,
    // and preampDAC only applies to high-dynamic-range streams. The chip set is changed in memory
    // here, but no command is sent to the board.
    const ParseOpt options(text);
    const std::string& command = options();
    enum { mask, trim, preamp } what;
    std::lock_guard<std::recursive_mutex> lock(chips_lock());
    if (command == "setMask") {
        what = mask;
    } else if (command == "setTrim") {
        what = trim;
    } else if (command == "preampDAC") {
        const DataStream* s = get_stream();
        if (!s || static_cast<int>(s->chip_type()) != chip_type_hdr)
            return;
        what = preamp;
    } else {
        return;
    }
    TAmanager& chip_set = chips();
    const int per = chip_set.Nchan();
    const int total = chip_set.Ntot();
    if (per < 1)
        return;
    for (const auto& option : options.get_options()) {
        std::vector<int> channels;
        channel_list(option.first, channels);
        const int value = to_int(option.second);
        for (int c : channels) {
            if (c < 0 || c >= total)
                continue;
            // A stream-wide channel maps to chip c / per and channel c % per. For example, with
            // 128 per chip, channel 300 is chip 2, channel 44.
            TAchip* chip = chip_set.chip(c / per);
            if (!chip)
                continue;
            const int ch = c % per;
            switch (what) {
            case mask:
                chip->mask(ch, value != 0);
                break;
            case trim:
                chip->trim(ch, value);
                break;
            case preamp:
                chip->preampDAC(ch, value);
                break;
            }
        }
    }
}

} // namespace Ostrel
