/*
 * The configuration dialog of one board stream: it works on its own copy of the stream's chip set,
 * shows the module's settings in GTK widgets, and passes edits back either at once (bias sliders,
 * trigger type, hold) or on Apply and OK. Apply sets the parameters while collecting the board
 * commands they cause into a batch, then hands the batch to the module's loader thread, which
 * sends the commands one after the other. That thread records each step and the final outcome in a
 * process-wide table keyed by job number and posts only that number to the GUI thread, where
 * report_progress and report_outcome find the dialog again by its window id. One dialog per module
 * id is registered. A close asked for while a prompt waits is deferred through prompting and
 * close_asked, and the destructor unhooks sliders and signal handlers before it frees the map and
 * the chip copy.
 */
#include "fenrow/windows/FenrowGuiConfig.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>

#include <gio/gio.h>
#include <glib.h>

#include "config/PathUtils.h"
#include "daq/IdleCall.h"
#include "data/Analysis.h"
#include "fenrow/Fenrow.h"
#include "fenrow/chips/TAmanager.h"
#include "fenrow/net/CommandBatch.h"
#include "fenrow/net/Packets.h"
#include "fenrow/streams/FenrowStream.h"
#include "fenrow/windows/FenrowGlade.h"
#include "gui/GtkUtils.h"
#include "gui/MessageBox.h"
#include "ostrel/DAQmanager.h"
#include "ostrel/Exception.h"
#include "ostrel/Log.h"

using Ostrel::FenrowStream;

namespace {


// "comboBias" items, in order.
const char* const bias_names[] = {"vfp", "vthrh", "vfsf", "vfss", "test_pulse", "test_point"};
// Readout-mode code of each "optROmode" item.
const int ro_codes[] = {RO_SERIAL, RO_SPARSE, RO_ADJACENT, RO_SCOPE};
// The index of RO_SCOPE in ro_codes: choosing this item asks for a test channel instead of setting
// the mode at once.
const int scope_item = 3;
// The mbias selector's "all".
const int all_mbias = 4;
// Firmware above this one sets the four main biases together.
const unsigned long mbias_firmware = 517;

// Open dialogs by module id, so that a stream has one at most (GUI thread).
std::map<std::string, unsigned>& open_dialogs()
{
    // Built on first use and touched on the GUI thread only, so it has no lock. It holds window
    // ids rather than pointers, so a dialog that is gone is found missing through find_window
    // instead of being used.
    static std::map<std::string, unsigned> dialogs;
    return dialogs;
}

// A linear search over the four codes. It gives -1 for a code that no item has, and update then
// leaves the combo as it is.
int ro_item(int code)
{
    for (int i = 0; i < 4; ++i)
        if (ro_codes[i] == code)
            return i;
    return -1;
}

// Gives -1 alike for a missing widget, a widget that is no combo box and a combo with nothing
// selected, so callers need only test for a negative item.
int active(GtkWidget* w)
{
    return w && GTK_IS_COMBO_BOX(w) ? gtk_combo_box_get_active(GTK_COMBO_BOX(w)) : -1;
}

// Every handler of the dialog on the widget and below, also on the widgets
// made at run time, which the window base does not know.
void disconnect_tree(GtkWidget* w, gpointer dialog)
{
    // Matching on the data alone drops every handler whose user data is this dialog, whatever its
    // signal. gtk_container_forall also reaches internal children, which gtk_container_foreach
    // would skip.
    g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, dialog);
    if (GTK_IS_CONTAINER(w))
        gtk_container_forall(GTK_CONTAINER(w), reinterpret_cast<GtkCallback>(disconnect_tree), dialog);
}

// One step of an Apply: each is shown, in order.
struct Step {
    // Counted from 1, so progress shows "Command 3 of 4" with the bar at (3-1)/4 = 0.5 while the
    // third command is under way.
    std::size_t n;             // the command on its way, from 1
    std::size_t total;
    std::string name;
};

// What Apply leaves for its worker and what the worker finds, by job
// number. The worker hands its findings over under the lock and posts only
// the number, so that nothing it made is freed by the GUI thread unseen.
struct Outcome {
    // A window id, not a pointer: it is looked up again when the outcome arrives, so a dialog
    // closed meanwhile is skipped.
    unsigned window;
    bool close_after;
    std::deque<Step> steps;    // posted, not shown yet
    std::string status;        // how it ended, for the dialog's line
    // Stays done unless describe decides otherwise.
    FenrowGuiConfig::ApplyEnd end = FenrowGuiConfig::ApplyEnd::done;
    double fraction = 0.0;     // of the commands acknowledged
};

struct Outcomes {
    std::mutex mutex;
    std::map<unsigned, Outcome> by_job;
};

// Never destroyed: a worker may still finish while the process exits.
Outcomes& outcomes()
{
    // The static is initialised once in a thread-safe way, so the GUI thread and a worker may make
    // the first call.
    static auto* all = new Outcomes;
    return *all;
}

// Ranges are 1-based and inclusive, and first > last is the empty range. For example (1,0) gives
// "none", (3,3) gives "command 3" and (2,5) gives "commands 2 to 5".
std::string commands_from(std::size_t first, std::size_t last)
{
    if (first > last)
        return "none";
    if (first == last)
        return "command " + std::to_string(first);
    return "commands " + std::to_string(first) + " to " + std::to_string(last);
}

// What the Apply of module `name` did, in the operator's words, and how it
// ended.
std::string describe(const std::string& name, const CommandBatch& batch, const CommandBatch::Result& r,
                     FenrowStream& module, Ostrel::Fenrow& manager, FenrowGuiConfig::ApplyEnd& end)
{
    // Sets `end` as well as returning the text. next is the 1-based number of the first command
    // not acknowledged.
    const std::size_t n = batch.size();
    const std::size_t next = r.acknowledged + 1;
    end = FenrowGuiConfig::ApplyEnd::done;
    if (r.fate == CommandFate::acknowledged)
        return n ? "Applied: the board took all " + std::to_string(n) + " commands."
                 : "Applied: nothing had to be sent to the board.";
    // Counted as the operator's Cancel only while the module's loader itself is not cancelled. A
    // cancelled loader means the module is going down, and the code below reports that as a
    // failure. Example: a batch of 5 with 2 acknowledged and the third sent gives "Cancelled.
    // Applied: commands 1 to 2. Sent but not acknowledged: command 3. Not sent: commands 4 to 5."
    if (r.fate == CommandFate::cancelled && !module.loader_cancelled()) {
        end = FenrowGuiConfig::ApplyEnd::cancelled;
        std::string said = "Cancelled. Applied: " + commands_from(1, r.acknowledged) + ".";
        if (r.sent)
            said += " Sent but not acknowledged: " + commands_from(next, next) + ".";
        return said + " Not sent: " + commands_from(r.sent ? next + 1 : next, n) + ".";
    }
    end = FenrowGuiConfig::ApplyEnd::failed;
    const std::string tally = " Applied: " + commands_from(1, r.acknowledged) + ". Not applied: "
                              + commands_from(next, n) + ".";
    if (r.fate == CommandFate::cancelled)
        return "Module " + name + " was taken down before the board took its configuration." + tally;
    // The entry of the command that failed; next - 1 is its 0-based index in the batch.
    const CommandBatch::Entry& e = batch.at(next - 1);
    std::string why;
    // The reason is picked in this order: re-sends ran out, the manager refused the command (a
    // board that went silent or an unknown board), the manager stopped, and otherwise the command
    // was dropped together with another one.
    if (r.fate == CommandFate::given_up) {
        why = "was not acknowledged after " + std::to_string(manager.timing().max_resends) + " re-sends";
    } else if (r.refused) {
        why = manager.pending().is_silent(e.ip) ? "was not sent: board " + e.ip
                                                      + " has not answered since a command to it was given up"
                                                : "was not sent: board " + e.ip + " is not known";
    } else if (!manager.is_running()) {
        why = "was dropped: the board manager stopped";
    } else {
        why = "was dropped with another command to the board";
    }
    return "Module " + name + ": the board did not take the configuration (command " + std::to_string(next)
           + " of " + std::to_string(n) + ", " + command_name(e.bytes) + ", " + why + ")." + tally;
}

void report_progress(unsigned job)
{
    // Takes exactly one step for each posted call, so the steps are shown in the order the worker
    // queued them. A job that has already been reported, or a queue that is empty, does nothing.
    unsigned window = 0;
    Step step;
    {
        Outcomes& all = outcomes();
        std::lock_guard<std::mutex> lock(all.mutex);
        auto it = all.by_job.find(job);
        if (it == all.by_job.end() || it->second.steps.empty())
            return;
        window = it->second.window;
        step = std::move(it->second.steps.front());
        it->second.steps.pop_front();
    }
    // Called after the lock is released, so the GUI work never holds the table's mutex.
    FenrowGuiConfig::progress(window, step.n, step.total, step.name);
}

void report_outcome(unsigned job)
{
    // The entry is copied and erased under the lock. A progress call for this job that arrives
    // later finds nothing, and applied runs outside the lock.
    Outcome o;
    {
        Outcomes& all = outcomes();
        std::lock_guard<std::mutex> lock(all.mutex);
        auto it = all.by_job.find(job);
        if (it == all.by_job.end())
            return;
        o = it->second;
        all.by_job.erase(it);
    }
    FenrowGuiConfig::applied(o.window, o.status, o.end, o.fraction, o.close_after);
}

} // namespace

// Takes ownership of chip_set, which the destructor deletes.
FenrowGuiConfig::FenrowGuiConfig(const Ostrel::DAQid& module_id, TAmanager* chip_set, const std::string&)
    : id(module_id), chips(chip_set)
{
}

FenrowGuiConfig::~FenrowGuiConfig()
{
    // The registration is removed only if it still names this dialog's window, so another dialog
    // registered under the same module id stays.
    auto it = open_dialogs().find(id.str());
    if (it != open_dialogs().end() && it->second == window_id())
        open_dialogs().erase(it);
    // The message manager moves sliders by key: none may reach this
    // dialog's adjustments once it has gone. A key taken over by another
    // window since stays.
    for (const auto& s : sliders)
        if (ParamSlider::find(s.first) == s.second)
            ParamSlider::remove(s.first);
    sliders.clear();
    // The mbias adjustment is also held by its spin button and scale, which may outlive the
    // dialog. Its value_changed handler is cut first so that on_mbias_changed never runs with a
    // freed pointer, and the extra reference taken in user_init is then dropped.
    if (mbias_adj && mbias_handler)
        g_signal_handler_disconnect(mbias_adj, mbias_handler);
    if (mbias_adj)
        g_object_unref(mbias_adj);
    // Cuts the remaining handlers, including those on widgets made at run time, before the object
    // goes.
    if (window)
        disconnect_tree(window, this);
    // The pad entries point into the map: they go first.
    if (GtkWidget* box = get_widget("vboxModConfig"))
        if (auto* scroll = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "scroll"))) {
            // The box's pointer is cleared before the scroll window is destroyed, so nothing
            // reaches the destroyed widget through it.
            g_object_set_data(G_OBJECT(box), "scroll", nullptr);
            gtk_widget_destroy(scroll);
        }
    // The map copy and the chip copy belong to the dialog alone.
    delete map;
    delete chips;
}

// dynamic_cast gives null when the registered window is gone or belongs to another window class.
FenrowGuiConfig* FenrowGuiConfig::find(const Ostrel::DAQid& module_id)
{
    auto it = open_dialogs().find(module_id.str());
    return it == open_dialogs().end() ? nullptr : dynamic_cast<FenrowGuiConfig*>(find_window(it->second));
}

GtkWidget* FenrowGuiConfig::open(FenrowStream* module)
{
    if (!module)
        return nullptr;
    // A second open for the same stream brings the existing dialog to the front instead of
    // building another one.
    if (FenrowGuiConfig* open = find(module->get_id())) {
        gtk_window_present(GTK_WINDOW(open->window));
        return open->window;
    }
    TAmanager* copy = nullptr;
    {
        // The copy is taken under the module's chip lock. The dialog edits only this copy, and the
        // module sees it on Apply through set_par("ta").
        std::lock_guard<std::recursive_mutex> lock(module->chips_lock());
        copy = new TAmanager(module->chips());
    }
    auto* dialog = new FenrowGuiConfig(module->get_id(), copy, "brisko.glade");
    const int built = fenrow_glade::build(*dialog, "DSP-config");
    // A dialog that failed to build is deleted before it is registered, so find never returns it.
    if (built != 0 || !dialog->window) {
        Ostrel::ostream log(Ostrel::LOG_ERROR);
        log << "Cannot build the configuration dialog of module " << module->get_id().str() << std::endl;
        delete dialog;
        return nullptr;
    }
    // Registered only after a successful build, and before show, so a second open meanwhile finds
    // this dialog.
    open_dialogs()[module->get_id().str()] = dialog->window_id();
    g_signal_connect(dialog->window, "delete-event", G_CALLBACK(&FenrowGuiConfig::on_delete), dialog);
    g_signal_connect(dialog->window, "destroy", G_CALLBACK(&FenrowGuiConfig::on_destroy), dialog);
    gtk_widget_show(dialog->window);
    return dialog->window;
}

// Returning TRUE keeps GTK from destroying the window itself. The window is either only hidden,
// while a prompt waits and its handler will finish the close, or it goes when the dialog object is
// deleted.
gboolean FenrowGuiConfig::on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* self = static_cast<FenrowGuiConfig*>(data);
    if (self->prompting > 0) {
        // A handler waits in a prompt: it finishes the close.
        self->close_asked = true;
        gtk_widget_hide(self->window);
    } else {
        delete self;
    }
    return TRUE;
}

void FenrowGuiConfig::on_destroy(GtkWidget*, gpointer data)
{
    // Destroyed from outside, as the module's panel does when it goes (a
    // configuration read anew): the dialog goes with its window, else its
    // chip set and widgets stayed, and the stream's next dialog found it.
    auto* self = static_cast<FenrowGuiConfig*>(data);
    // Deferred rather than deleted here, because the window is still in the middle of its destroy
    // emission.
    if (self->prompting > 0)
        self->close_asked = true;
    else
        self->delete_later();
}

// The module is looked up by id on every call, so it is null once the module has gone. Callers
// test it each time and never keep the pointer.
FenrowStream* FenrowGuiConfig::module() const
{
    return dynamic_cast<FenrowStream*>(Ostrel::DAQmanager::theDAQmanager()->find_module(id));
}

// Maps each handler name of the window description to its callback.
void FenrowGuiConfig::auto_connect()
{
    connect["onOK"] = G_CALLBACK(&FenrowGuiConfig::onOK);
    connect["onApply"] = G_CALLBACK(&FenrowGuiConfig::onApply);
    connect["onCancel"] = G_CALLBACK(&FenrowGuiConfig::onCancel);
    connect["onDelay"] = G_CALLBACK(&FenrowGuiConfig::onDelay);
    connect["onNadj"] = G_CALLBACK(&FenrowGuiConfig::onNadj);
    connect["onMaskAll"] = G_CALLBACK(&FenrowGuiConfig::onMaskAll);
    connect["onClearMask"] = G_CALLBACK(&FenrowGuiConfig::onClearMask);
    connect["onTestAll"] = G_CALLBACK(&FenrowGuiConfig::onTestAll);
    connect["onClearTest"] = G_CALLBACK(&FenrowGuiConfig::onClearTest);
    connect["onGainToggled"] = G_CALLBACK(&FenrowGuiConfig::onGainToggled);
    connect["onTestToggled"] = G_CALLBACK(&FenrowGuiConfig::onTestToggled);
    connect["onProbeToggled"] = G_CALLBACK(&FenrowGuiConfig::onProbeToggled);
    connect["onNsideToggled"] = G_CALLBACK(&FenrowGuiConfig::onNsideToggled);
    connect["onCCToggled"] = G_CALLBACK(&FenrowGuiConfig::onCCToggled);
    connect["on_internal_cap"] = G_CALLBACK(&FenrowGuiConfig::on_internal_cap);
    connect["on_internal_step"] = G_CALLBACK(&FenrowGuiConfig::on_internal_step);
    connect["on_test_channel"] = G_CALLBACK(&FenrowGuiConfig::on_test_channel);
    connect["on_slew"] = G_CALLBACK(&FenrowGuiConfig::on_slew);
    connect["on_dlt"] = G_CALLBACK(&FenrowGuiConfig::on_dlt);
    connect["on_trim_dac_range"] = G_CALLBACK(&FenrowGuiConfig::on_trim_dac_range);
    connect["on_chip_type"] = G_CALLBACK(&FenrowGuiConfig::on_chip_type);
    connect["on_change_page"] = G_CALLBACK(&FenrowGuiConfig::on_change_page);
    connect["onDebug"] = G_CALLBACK(&FenrowGuiConfig::onDebug);
    connect["on_btnHOLD"] = G_CALLBACK(&FenrowGuiConfig::on_btnHOLD);
    connect["on_bias_changed"] = G_CALLBACK(&FenrowGuiConfig::on_bias_changed);
    connect["on_mbias_channel"] = G_CALLBACK(&FenrowGuiConfig::on_mbias_channel);
    connect["on_trg_type"] = G_CALLBACK(&FenrowGuiConfig::on_trg_type);
    connect["on_coinc"] = G_CALLBACK(&FenrowGuiConfig::on_coinc);
    connect["on_Advanced"] = G_CALLBACK(&FenrowGuiConfig::on_Advanced);
    connect["on_create_map"] = G_CALLBACK(&FenrowGuiConfig::on_create_map);
}

// ---- showing values --------------------------------------------------------

void FenrowGuiConfig::show_item(const char* widget_id, int item)
{
    // Blocks only the handlers whose data is this dialog, so showing a value does not send it back
    // through onROmode or the other handlers. An item of -1 clears the selection, as a trg_type of
    // 0 would give.
    GtkWidget* w = get_widget(widget_id);
    if (!w || !GTK_IS_COMBO_BOX(w))
        return;
    g_signal_handlers_block_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_combo_box_set_active(GTK_COMBO_BOX(w), item);
    g_signal_handlers_unblock_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
}

void FenrowGuiConfig::show_toggle(const char* widget_id, bool state)
{
    // On the GUI thread the button is set at once with the dialog's
    // handlers blocked: the value shown is the one of the chip shown now.
    activate_button(widget_id, state);
}

// Puts the read-out mode and nadj back from the module. refused and the scope prompt rely on this
// to undo what the operator picked. A mode code that no item has leaves the combo unchanged.
void FenrowGuiConfig::update()
{
    FenrowStream* m = module();
    if (!m)
        return;
    const int item = ro_item(m->setting<int>("ro_mode"));
    if (item >= 0)
        show_item("optROmode", item);
    if (GtkWidget* nadj = get_widget("txtNadj")) {
        g_signal_handlers_block_matched(nadj, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        int2spin("txtNadj", m->setting<int>("nadj"));
        g_signal_handlers_unblock_matched(nadj, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    }
}

void FenrowGuiConfig::add_slider(const char* par, GtkAdjustment* adj, FenrowStream* m)
{
    ParamSlider* slider = ParamSlider::new_slider(id, par, adj);
    sliders.emplace_back(id.str() + "/" + par, slider);
    slider->set_value_silent(m->setting<int>(par));
}

// One adjustment per bias parameter, kept on the spin button under the
// parameter's name; the spin button and the scale show the selected one.
void FenrowGuiConfig::create_spin_slider(GtkSpinButton* spin, const char* par, FenrowStream* m)
{
    // Range 0 to 4096 in steps of 1 and pages of 10. ref_sink takes over the floating reference,
    // and set_data_full then gives that reference to the spin button, which drops it when the
    // button goes or the key is set again.
    auto* adj = GTK_ADJUSTMENT(gtk_adjustment_new(0, 0, 4096, 1, 10, 0));
    g_object_ref_sink(adj);
    g_object_set_data_full(G_OBJECT(spin), par, adj, g_object_unref);
    gtk_adjustment_set_value(adj, m->setting<int>(par));
    add_slider(par, adj, m);
}

// The spin button of a row takes its scale's adjustment.
static GtkAdjustment* share_adjustment(GladeApp* w, const char* spin, const char* scale)
{
    // The scale's adjustment is given to the spin button, so both widgets move together. It is
    // null when either widget is missing, and the caller then makes no slider.
    GtkWidget* s = w->get_widget(spin);
    GtkWidget* r = w->get_widget(scale);
    if (!s || !r)
        return nullptr;
    GtkAdjustment* adj = gtk_range_get_adjustment(GTK_RANGE(r));
    gtk_spin_button_set_adjustment(GTK_SPIN_BUTTON(s), adj);
    return adj;
}

void FenrowGuiConfig::user_init()
{
    const std::string title = id.str() + " - Module configuration";
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    FenrowStream* m = module();
    if (m) {
        update();
        if (Analysis* a = m->get_analysis()) {
            double2entry("txtWped", a->get_ped_weight(), "%6.4f");
            double2entry("txtWnoise", a->get_noise_weight(), "%6.4f");
        }
        if (GtkAdjustment* adj = share_adjustment(this, "spinThreshold", "scaleThreshold"))
            add_slider("threshold", adj, m);
        // This shared adjustment is replaced by on_bias_changed with the adjustment of the
        // parameter that is selected.
        share_adjustment(this, "spinBias", "scaleBias");
        if (GtkWidget* spin = get_widget("spinBias")) {
            // The creation order differs from bias_names, which does not matter because
            // on_bias_changed looks each adjustment up by name.
            for (const char* par : {"vthrh", "vfp", "vfsf", "vfss", "test_pulse", "test_point"})
                create_spin_slider(GTK_SPIN_BUTTON(spin), par, m);
            // show_item blocks the handler, so it is called by hand to put the spin button and the
            // scale on item 0's adjustment, "vfp".
            show_item("comboBias", 0);
            on_bias_changed(get_widget("comboBias"), this);
        }
        // Held while the handler is: the dialog may go after its window.
        mbias_adj = share_adjustment(this, "spinMBias", "scaleMBias");
        if (mbias_adj)
            g_object_ref(mbias_adj);
        GtkWidget* channel = get_widget("optMbiasChan");
        // Above firmware 517 the selector is fixed on "all" (item 4) and greyed out. Otherwise it
        // starts on channel 0.
        if (channel && m->get_firmware() > mbias_firmware) {
            gtk_combo_box_set_active(GTK_COMBO_BOX(channel), all_mbias);
            gtk_widget_set_sensitive(channel, FALSE);
        } else if (channel) {
            gtk_combo_box_set_active(GTK_COMBO_BOX(channel), 0);
        }
        const std::vector<int> mbias = m->setting<std::vector<int>>("mbias");
        // The adjustment starts at the first mbias value, whichever item is selected.
        if (mbias_adj && !mbias.empty())
            gtk_adjustment_set_value(mbias_adj, mbias[0]);
        // Connected only after the start values are set, so setting them sends nothing. The
        // handler id is kept so that on_mbias_channel can block it and the destructor can
        // disconnect it.
        if (channel)
            g_signal_connect(channel, "changed", G_CALLBACK(&FenrowGuiConfig::on_mbias_channel), this);
        if (mbias_adj)
            mbias_handler = g_signal_connect(mbias_adj, "value_changed", G_CALLBACK(&FenrowGuiConfig::on_mbias_changed), this);
        if (GtkAdjustment* adj = share_adjustment(this, "spinHoldDelay", "scaleHoldDelay"))
            add_slider("hold_delay", adj, m);
        if (GtkWidget* scale = get_widget("scaleCTW")) {
            // The boards take a window of up to 511 ns.
            GtkAdjustment* adj = gtk_range_get_adjustment(GTK_RANGE(scale));
            // The bounds are set on the scale's adjustment before it is shared, so the spin button
            // gets them too.
            gtk_adjustment_set_lower(adj, 0);
            gtk_adjustment_set_upper(adj, 511);
            if (GtkAdjustment* shared = share_adjustment(this, "spinCTW", "scaleCTW"))
                add_slider("ctw", shared, m);
        }
        // trg_type counts from 1 and the combo items from 0: trg_type 1 is item 0.
        show_item("comboTrgType", m->setting<int>("trg_type") - 1);
        show_toggle("btnCoinc", m->setting<bool>("coincidence"));
        show_toggle("btnHOLD", m->setting<bool>("hold"));
    }
    setup_nchips();
    struct Link {
        const char* widget;
        const char* signal;
        GCallback handler;
    };
    // Connected after the start values are shown, so showing them causes no set_par.
    const Link links[] = {
        {"optROmode", "changed", G_CALLBACK(&FenrowGuiConfig::onROmode)},
        {"comboTrgType", "changed", G_CALLBACK(&FenrowGuiConfig::on_trg_type)},
        {"btnCoinc", "toggled", G_CALLBACK(&FenrowGuiConfig::on_coinc)},
        {"btnHOLD", "toggled", G_CALLBACK(&FenrowGuiConfig::on_btnHOLD)},
        {"optPolarity", "changed", G_CALLBACK(&FenrowGuiConfig::onPolChanged)},
        {"optGain", "changed", G_CALLBACK(&FenrowGuiConfig::onGainChanged)},
    };
    for (const Link& l : links)
        if (GtkWidget* w = get_widget(l.widget))
            g_signal_connect(w, l.signal, l.handler, this);
    if (m)
        show_item("comboTrgType", m->setting<int>("trg_type") - 1);

    // Chip type to item: gp7 and gp7_1 give 0, gp8 gives 1, and hdr gives 2 and also prepares the
    // HDR widgets. An unknown type is logged and shown as item 0.
    int item = 0;
    switch (chips->GetChipType()) {
    case TAmanager::gp7:
    case TAmanager::gp7_1:
        break;
    case TAmanager::gp8:
        item = 1;
        break;
    case TAmanager::hdr:
        item = 2;
        prepare_for_hdr(m);
        break;
    default: {
        Ostrel::ostream log(Ostrel::LOG_WARNING);
        log << "Unknown ASIC type." << std::endl << ".. assuming GP7" << std::endl;
        break;
    }
    }
    show_item("optChipType", item);
    if (GtkWidget* type = get_widget("optChipType"))
        g_signal_connect(type, "changed", G_CALLBACK(&FenrowGuiConfig::on_chip_type), this);
    // A null widget is passed to fill the chip pages for the current chip.
    onNewChip(nullptr, this);

    // The analysis's map is copied under its lock. The dialog edits the copy, and only Apply hands
    // it to set_map.
    if (Analysis* a = m ? m->get_analysis() : nullptr) {
        std::lock_guard<Ostrel::Mutex> lock(a->get_lock());
        if (const PadMap* shown = a->get_map())
            map = new PadMap(*shown);
    }
    if (map)
        setup_module_map(m);
}

// ---- live settings ---------------------------------------------------------

void FenrowGuiConfig::on_bias_changed(GtkWidget* combo, gpointer data)
{
    // The item indexes bias_names, which has six entries. The adjustment stored under that name by
    // create_spin_slider goes to the spin button, the scale then takes the same one from it, and
    // the value is shown again. A name with no adjustment leaves the widgets as they are.
    auto* self = static_cast<FenrowGuiConfig*>(data);
    const int item = active(combo);
    GtkWidget* spin = self->get_widget("spinBias");
    GtkWidget* scale = self->get_widget("scaleBias");
    if (item < 0 || item >= 6 || !spin || !scale)
        return;
    auto* adj = static_cast<GtkAdjustment*>(g_object_get_data(G_OBJECT(spin), bias_names[item]));
    if (!adj)
        return;
    gtk_spin_button_set_adjustment(GTK_SPIN_BUTTON(spin), adj);
    gtk_range_set_adjustment(GTK_RANGE(scale), gtk_spin_button_get_adjustment(GTK_SPIN_BUTTON(spin)));
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), gtk_adjustment_get_value(adj));
}

void FenrowGuiConfig::on_mbias_channel(GtkWidget* combo, gpointer data)
{
    // Only shows the module's value for the chosen channel. The value handler is blocked, so
    // choosing a channel sends nothing. For "all" (item 4), or an index past the module's mbias
    // list, the value shown stays.
    auto* self = static_cast<FenrowGuiConfig*>(data);
    const int item = active(combo);
    FenrowStream* m = self->module();
    if (!m || !self->mbias_adj || item < 0 || item >= all_mbias)
        return;
    const std::vector<int> mbias = m->setting<std::vector<int>>("mbias");
    if (static_cast<std::size_t>(item) >= mbias.size())
        return;
    g_signal_handler_block(self->mbias_adj, self->mbias_handler);
    gtk_adjustment_set_value(self->mbias_adj, mbias[static_cast<std::size_t>(item)]);
    g_signal_handler_unblock(self->mbias_adj, self->mbias_handler);
}

void FenrowGuiConfig::on_mbias_changed(GtkAdjustment* adj, gpointer data)
{
    // Sends at once. "all" sets each of the four channels to the value, and -1 (no selector, or
    // nothing selected) sends nothing.
    auto* self = static_cast<FenrowGuiConfig*>(data);
    FenrowStream* m = self->module();
    if (!m)
        return;
    const int value = static_cast<int>(gtk_adjustment_get_value(adj));
    const int item = active(self->get_widget("optMbiasChan"));
    if (item == all_mbias) {
        for (int i = 0; i < 4; ++i)
            m->set_mbias(i, value);
    } else if (item >= 0) {
        m->set_mbias(item, value);
    }
}

void FenrowGuiConfig::onDelay(GtkWidget*, gpointer)
{
}

void FenrowGuiConfig::onNadj(GtkWidget* spin, gpointer data)
{
    auto* self = static_cast<FenrowGuiConfig*>(data);
    if (FenrowStream* m = self->module())
        m->set_par<int>("nadj", gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(spin)), false);
}

void FenrowGuiConfig::on_btnHOLD(GtkWidget* button, gpointer data)
{
    auto* self = static_cast<FenrowGuiConfig*>(data);
    if (FenrowStream* m = self->module())
        m->set_par<bool>("hold", gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)), true);
}

void FenrowGuiConfig::on_trg_type(GtkWidget* combo, gpointer data)
{
    auto* self = static_cast<FenrowGuiConfig*>(data);
    const int item = active(combo);
    FenrowStream* m = self->module();
    if (m && item >= 0)
        m->set_par<int>("trg_type", item + 1, true);
}

void FenrowGuiConfig::on_coinc(GtkWidget* button, gpointer data)
{
    auto* self = static_cast<FenrowGuiConfig*>(data);
    FenrowStream* m = self->module();
    if (!m)
        return;
    // The flag reaches the board with the trigger type.
    m->set_par<bool>("coincidence", gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)), false);
    // Setting trg_type again from the combo is what carries the flag. With no item selected
    // nothing is sent.
    on_trg_type(self->get_widget("comboTrgType"), self);
}

void FenrowGuiConfig::set_weight(const char* entry, bool ped)
{
    FenrowStream* m = module();
    Analysis* a = m ? m->get_analysis() : nullptr;
    if (!a)
        return;
    // Both weights are read and only one is replaced, because SetWeights takes the pair.
    double ped_weight = a->get_ped_weight();
    double noise_weight = a->get_noise_weight();
    double& weight = ped ? ped_weight : noise_weight;
    // Text with no number gives NaN, and every comparison with NaN is false, so "abc" fails the
    // range test just as 1.5 does.
    const double typed = get_double(trim_str(get_text(entry)).c_str(), NAN);
    // A weight of 0 would stop the updating silently; one above 1 would
    // make it diverge.
    if (!(typed >= 0.0 && typed <= 1.0)) {
        // The entry is restored first, so the message quotes the weight that stays.
        double2entry(entry, weight, "%6.4f");
        show_message(window, GTK_MESSAGE_WARNING,
                     std::string("The weight for ") + (ped ? "pedestal" : "noise")
                         + " update must be a number from 0 to 1: it stays " + get_text(entry) + ".");
        return;
    }
    weight = typed;
    a->SetWeights(ped_weight, noise_weight);
}

void FenrowGuiConfig::process_text(const char* name, GtkWidget*)
{
    const std::string n = name ? name : "";
    if (n == "txtWped" || n == "txtWnoise") {
        set_weight(name, n == "txtWped");
        return;
    }
    TAchip* chip = current_chip();
    // The address keeps its low 9 bits: 513 becomes 1. Text with no number gives 0.
    if (n == "txtChipAddr") {
        if (chip)
            chip->Chip_Address(static_cast<int>(std::strtol(get_text(name).c_str(), nullptr, 10) & 0x1ff));
    } else if (n == "txtThrsDAC") {
        if (chip)
            chip->thrs_dac(entry2int(name, 0));
    } else if (n == "txtCalStep") {
        if (chip)
            chip->calib_dac(entry2int(name, 0));
    } else if (n == "txtNChips") {
        const int count = entry2int(name, 0);
        std::cout << "number of chips: " << count << std::endl;
        // A count below 1, including text with no number, leaves the chip set unchanged.
        if (count < 1)
            return;
        std::cout << "Resizing TA to " << count << " chips " << std::endl;
        resize_chips(count);
    }
}

void FenrowGuiConfig::onROmode(GtkWidget* combo, gpointer data)
{
    auto* self = static_cast<FenrowGuiConfig*>(data);
    const int item = active(combo);
    if (item < 0)
        return;
    // The layout is checked with the mode picked and the module's current nadj. A refusal goes
    // through refused, whose update puts the combo back.
    if (FenrowStream* m = self->module()) {
        if (!self->layout_taken(*m, ro_codes[item], m->setting<int>("nadj")))
            return;
    }
    if (item != scope_item) {
        if (FenrowStream* m = self->module()) {
            try {
                m->set_par<int>("ro_mode", ro_codes[item], true);
            } catch (const Ostrel::ParameterRefused& e) {
                self->refused(e.reason());
            }
        }
        return;
    }
    // Asks again until a valid channel is typed. An empty answer restores the combo through
    // update, and a false from prompt ends without any change.
    for (;;) {
        std::string text;
        if (!self->prompt([&] { text = get_a_string("Set the Test Channel", "Test Channel"); }))
            return;
        if (text.empty()) {
            self->update();
            return;
        }
        // Channels are numbered across all chips. With 4 chips of 128 channels, 0 to 511 are
        // valid, and 300 is chip 2, channel 44.
        const int per = self->chips->Nchan();
        const long total = static_cast<long>(self->chips->Nchip()) * per;
        char* end = nullptr;
        errno = 0;
        const long c = std::strtol(text.c_str(), &end, 10);
        // A text without a number is no channel 0.
        if (end == text.c_str() || errno == ERANGE || c < 0 || c >= total) {
            std::cout << "Invalid channel number " << c << "[" << text << "]" << std::endl;
            continue;
        }
        FenrowStream* m = self->module();
        if (!m)
            return;
        const int nadj_before = m->setting<int>("nadj");
        // In scope mode nadj holds the test channel. It is put back if the module refuses the
        // mode, so no half-set state is left.
        m->set_par<int>("nadj", static_cast<int>(c), false);
        try {
            m->set_par<int>("ro_mode", RO_SCOPE, true);
        } catch (const Ostrel::ParameterRefused& e) {
            m->set_par<int>("nadj", nadj_before, false);
            self->refused(e.reason());
            return;
        }
        // Only the dialog's chip copy changes: every chip is put in test mode with all channels
        // masked and not tested, then the one channel is unmasked and tested. The board gets this
        // on Apply.
        for (int i = 0; TAchip* chip = self->chips->chip(i); ++i) {
            chip->Test(true);
            for (int ch = 0; ch < per; ++ch)
                chip->mask(ch, true)->test(ch, false);
        }
        if (TAchip* chip = self->chips->chip(static_cast<int>(c / per)))
            chip->mask(static_cast<int>(c % per), false)->test(static_cast<int>(c % per), true);
        onNewChip(nullptr, self);
        return;
    }
}

// ---- Apply, OK, Cancel -----------------------------------------------------

void FenrowGuiConfig::onOK(GtkWidget*, gpointer data)
{
    // OK closes the dialog only after an Apply whose commands were all acknowledged. Apply keeps
    // it open.
    static_cast<FenrowGuiConfig*>(data)->set_values(true);
}

void FenrowGuiConfig::onApply(GtkWidget*, gpointer data)
{
    static_cast<FenrowGuiConfig*>(data)->set_values(false);
}

void FenrowGuiConfig::onCancel(GtkWidget*, gpointer data)
{
    auto* self = static_cast<FenrowGuiConfig*>(data);
    // During an Apply, Cancel stops the commands not yet acknowledged; the
    // dialog stays to say how far it came.
    if (self->busy) {
        if (self->apply_cancel)
            *self->apply_cancel = true;
        return;
    }
    // Its own button's click is not over yet.
    self->delete_later();
}

void FenrowGuiConfig::set_values(bool close_after)
{
    // A second Apply while one is running is ignored.
    if (busy)
        return;
    // Entry text that was typed but not yet processed is taken first.
    flush_entries();
    FenrowStream* m = module();
    if (!m)
        return;
    // An empty or non-numeric chip count (0) keeps the chip count as it is.
    const int count = entry2int("txtNChips", 0);
    if (count != 0 && count != chips->Nchip())
        resize_chips(count);
    // Vout is set to the inverse of btnDetType. For HDR chips the module's polarity follows chip
    // 0.
    m->set_par<bool>("Vout", !btn_active("btnDetType"), false);
    if (chips->GetChipType() == TAmanager::hdr && chips->chip(0))
        m->set_par<int>("polarity", chips->chip(0)->Polarity() ? 1 : 0, false);
    const int item = active(get_widget("optROmode"));
    const int mode = item >= 0 && item < 4 ? ro_codes[item] : m->setting<int>("ro_mode");
    // In scope mode nadj keeps the module's value, which holds the test channel. Otherwise it
    // comes from txtNadj, with 2 when the entry has no number.
    const int adjacent = mode != RO_SCOPE ? entry2int("txtNadj", 2) : m->setting<int>("nadj");
    // Nothing is set when the stream's run file would refuse the layout.
    if (!layout_taken(*m, mode, adjacent))
        return;
    m->set_par<int>("ro_mode", mode, false);
    m->set_par<int>("nadj", adjacent, false);
    // The commands are collected here, each with its name, and sent by a
    // worker one after the other as the board acknowledges them.
    CommandBatch batch;
    {
        Ostrel::FenrowModuleData* data = m->get_module_data();
        // Board commands caused by the set_par calls with true and by set_mbias, while collect
        // lives, go into batch instead of out at once. The chip set goes before the chip count.
        CommandBatch::Collect collect(batch, data ? data->manager : nullptr);
        try {
            m->set_par<TAmanager>("ta", *chips, true);
            m->set_par<int>("nchip", chips->Nchip(), true);
        } catch (const Ostrel::ParameterRefused& e) {
            // A run file opened since the check above.
            refused(e.reason());
            return;
        }
        set_weight("txtWped", true);
        set_weight("txtWnoise", false);
        const std::vector<int> mbias = m->setting<std::vector<int>>("mbias");
        for (int i = 0; i < 4 && static_cast<std::size_t>(i) < mbias.size(); ++i)
            m->set_mbias(i, mbias[static_cast<std::size_t>(i)]);
        for (const char* par : {"threshold", "vthrh", "vfp", "vfsf", "vfss", "test_pulse", "test_point", "ctw"})
            set_from_param_slider<int>(par, m, false);
        // Still inside the collecting scope, so any commands it causes join the batch too.
        m->load_config_values(false);
    }
    // The map is set outside the batch. A failure is shown but does not stop the Apply.
    if (map) {
        if (Analysis* a = m->get_analysis()) {
            try {
                a->set_map(*map);
                std::lock_guard<Ostrel::Mutex> lock(a->get_lock());
                if (const PadMap* set = a->get_map())
                    std::cout << "Setting new map: " << set->nx() << "x" << set->ny() << std::endl;
            } catch (const std::exception& e) {
                show_message(window, GTK_MESSAGE_ERROR, e.what());
            }
        }
    }

    // The window stays alive meanwhile, but takes no new edits: only
    // Cancel is left to the operator.
    busy = true;
    // A fresh flag for each Apply, shared by value with the worker, so Cancel reaches only the
    // Apply that is running.
    apply_cancel = std::make_shared<std::atomic<bool>>(false);
    set_editable(false);
    show_apply("", 0.0);
    // Incremented on the GUI thread only. Each Apply gets a new number, so outcomes of different
    // dialogs do not mix.
    static unsigned jobs = 0;
    const unsigned job = ++jobs;
    {
        std::lock_guard<std::mutex> lock(outcomes().mutex);
        // Made before the worker starts, so the worker and report_outcome find the window id and
        // close_after there.
        Outcome& o = outcomes().by_job[job];
        o.window = window_id();
        o.close_after = close_after;
    }
    // The module joins its loader before it, or its board manager, goes.
    auto commands = std::make_shared<const CommandBatch>(std::move(batch));
    // The batch is shared, read-only, between the worker and its progress callback.
    const bool started = m->start_loader([job, m, commands, cancel = apply_cancel, name = id.str()] {
        Ostrel::FenrowModuleData* data = m->get_module_data();
        Ostrel::Fenrow* manager = data ? data->manager : nullptr;
        CommandBatch::Result r;
        if (manager)
            r = commands->send(
                *manager, cancel, [m] { return m->loader_cancelled(); },
                [job, commands](std::size_t n) {
                    {
                        std::lock_guard<std::mutex> lock(outcomes().mutex);
                        outcomes().by_job[job].steps.push_back(
                            Step{n, commands->size(), command_name(commands->at(n - 1).bytes)});
                    }
                    // The step is queued under the lock and only the job number is posted, so
                    // report_progress picks up the step on the GUI thread.
                    idle_call([job] { report_progress(job); });
                });
        ApplyEnd end = ApplyEnd::done;
        const std::string said = manager ? describe(name, *commands, r, *m, *manager, end) : std::string();
        {
            std::lock_guard<std::mutex> lock(outcomes().mutex);
            Outcome& o = outcomes().by_job[job];
            o.status = said;
            o.end = end;
            // The fraction of commands acknowledged: 3 of 4 gives 0.75, and an empty batch counts
            // as complete (1.0).
            o.fraction = commands->size() ? static_cast<double>(r.acknowledged) / commands->size() : 1.0;
        }
        idle_call([job] { report_outcome(job); });
    });
    // When the loader does not start, the table entry is removed so that nothing is left for this
    // job, and the failure is shown at once on the GUI thread.
    if (!started) {
        {
            std::lock_guard<std::mutex> lock(outcomes().mutex);
            outcomes().by_job.erase(job);
        }
        applied(window_id(), "Module " + id.str() + " is being taken down: its configuration was not sent.",
                ApplyEnd::failed, 0.0, close_after);
    }
}

bool FenrowGuiConfig::layout_taken(FenrowStream& m, int mode, int adjacent)
{
    // An empty reason means the layout is accepted. Otherwise the reason is logged, shown, and the
    // widgets are put back to the module's values.
    const std::string why = m.layout_refusal(mode, adjacent, *chips);
    if (why.empty())
        return true;
    {
        Ostrel::ostream log(Ostrel::LOG_ERROR);
        log << "Module " << id << ": " << why << std::endl;
    }
    refused(why);
    return false;
}

void FenrowGuiConfig::refused(const std::string& why)
{
    show_message(window, GTK_MESSAGE_WARNING, "Module " + id.str() + ": " + why + ".");
    update();
}

void FenrowGuiConfig::set_editable(bool on)
{
    // Cancel is left sensitive, because it is the only way to stop a running Apply.
    for (const char* part : {"notebookConfig", "btnHelp", "btnApply", "btnOK"})
        if (GtkWidget* w = get_widget(part))
            gtk_widget_set_sensitive(w, on);
}

void FenrowGuiConfig::show_apply(const std::string& text, double fraction)
{
    // The fraction is clamped to 0..1 before it reaches the bar.
    if (GtkWidget* box = get_widget("boxApply"))
        gtk_widget_show(box);
    if (GtkWidget* label = get_widget("lblApply"))
        gtk_label_set_text(GTK_LABEL(label), text.c_str());
    if (GtkWidget* bar = get_widget("barApply"))
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), std::min(1.0, std::max(0.0, fraction)));
}

void FenrowGuiConfig::progress(unsigned window_id, std::size_t n, std::size_t total, const std::string& name)
{
    auto* self = dynamic_cast<FenrowGuiConfig*>(find_window(window_id));
    // Ignored once the Apply has ended (busy is false) or the window has gone. A total of 0 would
    // divide by zero.
    if (!self || !self->busy || total == 0)
        return;
    self->show_apply("Command " + std::to_string(n) + " of " + std::to_string(total) + ": " + name,
                     static_cast<double>(n - 1) / static_cast<double>(total));
}

void FenrowGuiConfig::applied(unsigned window_id, const std::string& status, ApplyEnd end, double fraction,
                              bool close_after)
{
    auto* self = dynamic_cast<FenrowGuiConfig*>(find_window(window_id));
    // A failure is logged and shown even when its dialog has gone, and the message then has no
    // parent window.
    if (end == ApplyEnd::failed) {
        Ostrel::ostream log(Ostrel::LOG_ERROR);
        log << status << std::endl;
        show_message(self ? self->window : nullptr, GTK_MESSAGE_ERROR, status);
    }
    if (!self)
        return;
    // Clears the running state, so Cancel closes the dialog again and edits are allowed.
    self->busy = false;
    self->apply_cancel.reset();
    self->set_editable(true);
    self->show_apply(status, fraction);
    // OK's click may not be over yet.
    if (close_after && end == ApplyEnd::done)
        self->delete_later();
}
