/*
 * A GTK preferences dialog. user_init copies the IO, general, path and colour settings from the
 * ConfigParser sections into the widgets, the user edits them, and apply writes them back into the
 * same sections. Each editable kind of search path has its own GtkListStore in stores, owned by
 * the object until the destructor; the path combo switches the tree view among these stores.
 * Colour choices wait in hcolor and tcolor until apply copies them into the general section.
 * Binning changes, by contrast, go straight to the selected module's Analysis. Every signal
 * callback is static and gets the dialog back through me(data).
 */
#include "gui/dialogs/Preferences.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "config/ConfigParser.h"
#include "config/IOConfig.h"
#include "daq/GenModule.h"
#include "data/Analysis.h"
#include "gui/GtkUtils.h"
#include "gui/ListRows.h"
#include "gui/TextCombo.h"
#include "ostrel/DAQmanager.h"
#include "ostrel/Parameter.h"
#include "ostrel/RunManager.h"

namespace {

// The path kinds that get an editable list. apply walks the stores built from this array, so only
// these kinds are written back to the paths section.
const PathConfig::PathType kept_paths[] = {PathConfig::libpath, PathConfig::gladepath, PathConfig::configpath};

// The callback user data is a GladeApp pointer. Casting through GladeApp first lets the compiler
// adjust it back to the Preferences object that derives from it.
Preferences* me(gpointer data)
{
    return static_cast<Preferences*>(static_cast<GladeApp*>(data));
}

// A custom-widget factory registered by set_handlers. It ignores all its arguments and returns a
// bare colour button; user_init sets the button's colour later.
GtkWidget* create_color_button(GladeApp*, const char*, const char*, const char*, int, int)
{
    return gtk_color_button_new();
}

// The six buttons, each with the colour it shows.
const char* const color_buttons[] = {"btnHstBg", "btnHstFg", "btnHstAx", "btnTrBg", "btnTrFg", "btnTrAx"};

// Slot 0 is the background, 1 the foreground and any other value the axis. Button i of
// color_buttons uses hcolor for i below 3 and tcolor otherwise, with slot i%3. For example,
// btnTrFg (i=4) is tcolor's foreground.
const std::string& color_of(const HstColor& colors, int which)
{
    return which == 0 ? colors.bg() : which == 1 ? colors.fg() : colors.axis();
}

// The write-side twin of color_of, with the same slot mapping.
void set_color_of(HstColor& colors, int which, const std::string& text)
{
    if (which == 0)
        colors.bg(text);
    else if (which == 1)
        colors.fg(text);
    else
        colors.axis(text);
}

// The spin buttons take a typed value once it is confirmed or left; Apply
// takes what is typed.
int spin_value(GladeApp* w, const char* id)
{
    // gtk_spin_button_update commits text that is still being typed. spin2int then reads that
    // number rather than the last confirmed value.
    if (GtkWidget* spin = w->get_widget(id))
        if (GTK_IS_SPIN_BUTTON(spin))
            gtk_spin_button_update(GTK_SPIN_BUTTON(spin));
    return w->spin2int(id);
}

} // namespace

// path_type stays none until user_init selects libpath, so nothing is shown before the stores
// exist.
Preferences::Preferences() : path_type(PathConfig::none) {}

// The view is detached from its model first, so no store is still on display when its reference is
// dropped. Each store got its single reference from gtk_list_store_new in user_init.
Preferences::~Preferences()
{
    if (GtkWidget* tree = get_widget("treePaths"))
        gtk_tree_view_set_model(GTK_TREE_VIEW(tree), nullptr);
    for (auto& kept : stores)
        g_object_unref(kept.second);
}

void Preferences::set_handlers()
{
    handlers["create_color_button"] = &create_color_button;
}

// Each name is bound to a static callback; the callback gets the dialog as user data and recovers
// it with me.
void Preferences::auto_connect()
{
    connect["on_OK"] = G_CALLBACK(&Preferences::on_OK);
    connect["on_Apply"] = G_CALLBACK(&Preferences::on_Apply);
    connect["on_Cancel"] = G_CALLBACK(&Preferences::on_Cancel);
    connect["on_Help"] = G_CALLBACK(&Preferences::on_Help);
    connect["on_Close"] = G_CALLBACK(&Preferences::on_Close);
    connect["on_path_type"] = G_CALLBACK(&Preferences::on_path_type);
    connect["on_btnAddPath"] = G_CALLBACK(&Preferences::on_btnAddPath);
    connect["on_btnRemovePath"] = G_CALLBACK(&Preferences::on_btnRemovePath);
    connect["on_btnPathUp"] = G_CALLBACK(&Preferences::on_btnPathUp);
    connect["on_btnPathDown"] = G_CALLBACK(&Preferences::on_btnPathDown);
    connect["on_btn_color_set"] = G_CALLBACK(&Preferences::on_btn_color_set);
    connect["on_select_module"] = G_CALLBACK(&Preferences::on_select_module);
    connect["on_change_binning"] = G_CALLBACK(&Preferences::on_change_binning);
}

void Preferences::user_init()
{
    // A missing section leaves its widgets with whatever the dialog file gave them.
    if (IOConfig* io = ConfigParser::section<IOConfig>("IO")) {
        set_text("entryDataDirectory", io->get_output_path());
        set_text("entryPrefix", io->get_prefix());
        int2entry("entryRunNumber", io->get_run_number());
        set_text("entryFileSize", std::to_string(io->get_max_size()));
        activate_button("BtnCompress", io->get_compression());
    }
    GeneralConfig* general = ConfigParser::section<GeneralConfig>("general");
    if (general) {
        int2spin("spinNped", general->get_ped_nevts());
        int2spin("spinMinSample", general->get_ped_min_sample());
        int2spin("spinPedPeriod", general->get_ped_period());
        // Only the button of the stored method is activated; any method other than fast shows as
        // the proper one.
        activate_button(general->get_ped_method() == GeneralConfig::fast ? "btnFastPedestals" : "btnProperPedestals",
                        true);
        activate_button("btnUpdatePedestals", general->get_ped_update());
        int2spin("spinMonitorBuffer", general->get_monitor_buffer());
        int2spin("spinSOAPport", general->get_soap_port());
    }

    GtkWidget* tree = get_widget("treePaths");
    // The single column shows column 0 of whichever store is attached, which is where every path
    // string is put.
    gtk_tree_view_append_column(GTK_TREE_VIEW(tree),
                                gtk_tree_view_column_new_with_attributes("Path list", gtk_cell_renderer_text_new(),
                                                                         "text", 0, nullptr));
    // Handlers are blocked while index 0 is chosen, so on_path_type does not run before the stores
    // exist. path_type is then set directly further down.
    g_signal_handlers_block_matched(get_widget("cmbPaths"), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_combo_box_set_active(GTK_COMBO_BOX(get_widget("cmbPaths")), 0);
    g_signal_handlers_unblock_matched(get_widget("cmbPaths"), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    PathConfig* paths = ConfigParser::section<PathConfig>("paths");
    // Each kept kind gets one store filled from the section. Without a paths section each store
    // starts empty and apply later writes empty lists.
    for (PathConfig::PathType type : kept_paths) {
        GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
        if (paths)
            for (const std::string& dir : paths->get_path(type)) {
                // The root entry heads every list of its own accord.
                if (dir.empty())
                    continue;
                GtkTreeIter row;
                gtk_list_store_append(store, &row);
                gtk_list_store_set(store, &row, 0, dir.c_str(), -1);
            }
        stores[type] = store;
    }
    // The library path list is the one shown first.
    path_type = PathConfig::libpath;
    show_paths();

    if (general) {
        hcolor = general->hsts();
        tcolor = general->tracers();
    }
    // A button keeps its default when the stored text is empty or gdk_color_parse rejects it.
    for (int i = 0; i < 6; ++i) {
        const std::string& text = color_of(i < 3 ? hcolor : tcolor, i % 3);
        GdkColor color;
        GtkWidget* button = get_widget(color_buttons[i]);
        if (!text.empty() && button && GTK_IS_COLOR_BUTTON(button) && gdk_color_parse(text.c_str(), &color))
            gtk_color_button_set_color(GTK_COLOR_BUTTON(button), &color);
    }

    GtkWidget* modules = get_widget("cmbHstModule");
    // Blocked so that filling the combo does not fire on_select_module for each change; it is run
    // once by hand after the fill.
    g_signal_handlers_block_matched(modules, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    set_combo_modules(modules);
    g_signal_handlers_unblock_matched(modules, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    on_select_module(nullptr, this);
}

GenModule* Preferences::find_module() const
{
    // An empty id, meaning no active item, skips the lookup and yields no module.
    const std::string id = combo_active_text(get_widget("cmbHstModule"));
    return id.empty() ? nullptr : GenModule::find_module(Ostrel::DAQid(id));
}

// Each GdkColor channel is 16 bits, written as 4 hex digits. For example red 0xffff, green 0 and
// blue 0x8000 give "#ffff00008000". That is 13 characters plus the terminator, which fits in 16.
std::string Preferences::color_text(const GdkColor& color)
{
    char text[16];
    std::snprintf(text, sizeof text, "#%04x%04x%04x", color.red, color.green, color.blue);
    return text;
}

// ---- binning ---------------------------------------------------------------

void Preferences::on_select_module(GtkWidget*, gpointer data)
{
    // Without a module or an analysis, the entries keep what they show.
    Preferences* self = me(data);
    GenModule* module = self->find_module();
    const std::shared_ptr<Analysis> analysis = module ? module->hold_analysis() : nullptr;
    if (!analysis)
        return;
    self->int2entry("txtHstNbin", analysis->get_nbins());
    self->double2entry("txtHstEmin", analysis->get_range_min());
    self->double2entry("txtHstEmax", analysis->get_range_max());
}

void Preferences::on_change_binning(GtkWidget*, gpointer data)
{
    Preferences* self = me(data);
    self->flush_entries();
    // The fallback -1 is below the lower bound of 1 in the range test, so if it comes back the
    // change is refused.
    const int bins = self->entry2int("txtHstNbin", -1);
    const double lower = self->entry2double("txtHstEmin", 0);
    const double upper = self->entry2double("txtHstEmax", 0);
    GenModule* module = self->find_module();
    const std::shared_ptr<Analysis> analysis = module ? module->hold_analysis() : nullptr;
    if (!analysis)
        return;
    std::string why;
    // For example, a count of 0 gives "The number of bins must be 1 to " followed by max_bins, and
    // set_bins is not called.
    if (bins < 1 || bins > max_bins) {
        why = "The number of bins must be 1 to " + std::to_string(max_bins);
    } else {
        try {
            // Monitor windows take the new histograms on their next refresh.
            analysis->set_bins(bins, lower, upper);
        } catch (const std::exception& e) {
            why = e.what();
        }
    }
    // An empty message clears an earlier one. After any refusal the entries are reloaded from the
    // analysis, so they show the binning still in force.
    self->set_text("lblHstMessage", why);
    if (!why.empty())
        on_select_module(nullptr, self);
}

// ---- paths -----------------------------------------------------------------

void Preferences::show_paths()
{
    // With path_type none, or a kind that has no store, the view is left without a model.
    auto it = stores.find(path_type);
    gtk_tree_view_set_model(GTK_TREE_VIEW(get_widget("treePaths")),
                            it == stores.end() ? nullptr : GTK_TREE_MODEL(it->second));
}

void Preferences::on_path_type(GtkWidget*, gpointer data)
{
    Preferences* self = me(data);
    const int index = gtk_combo_box_get_active(GTK_COMBO_BOX(self->get_widget("cmbPaths")));
    // Combo index n selects PathType(n) for 0 to 2. Index -1 (nothing active) or any later entry
    // gives none, and Add then does nothing.
    self->path_type = index >= 0 && index <= 2 ? PathConfig::PathType(index) : PathConfig::none;
    self->show_paths();
}

void Preferences::on_btnAddPath(GtkWidget*, gpointer data)
{
    Preferences* self = me(data);
    // The path goes into the list of the kind currently selected; it reaches the config only
    // through apply.
    auto it = self->stores.find(self->path_type);
    if (it == self->stores.end())
        return;
    const std::string answer = get_a_string("Path", "Introduce the new path");
    // An empty answer adds nothing.
    if (answer.empty())
        return;
    GtkTreeIter row;
    gtk_list_store_append(it->second, &row);
    gtk_list_store_set(it->second, &row, 0, answer.c_str(), -1);
    std::cout << "New path is: " << answer << std::endl;
}

void Preferences::on_btnRemovePath(GtkWidget*, gpointer data)
{
    // Acts on the model the view currently shows, which is the store of the selected kind.
    GtkWidget* tree = me(data)->get_widget("treePaths");
    GtkTreeIter row;
    if (selected_row(tree, &row))
        gtk_list_store_remove(GTK_LIST_STORE(gtk_tree_view_get_model(GTK_TREE_VIEW(tree))), &row);
}

void Preferences::on_btnPathUp(GtkWidget*, gpointer data)
{
    // true moves the selected row one place up; the row order becomes the order apply stores.
    move_selected_row(me(data)->get_widget("treePaths"), true);
}

void Preferences::on_btnPathDown(GtkWidget*, gpointer data)
{
    move_selected_row(me(data)->get_widget("treePaths"), false);
}

// ---- colours ---------------------------------------------------------------

void Preferences::on_btn_color_set(GtkWidget* button, gpointer data)
{
    Preferences* self = me(data);
    GdkColor color;
    gtk_color_button_get_color(GTK_COLOR_BUTTON(button), &color);
    // The button is recognised by its widget name, so the names in color_buttons must match the
    // dialog file.
    const char* name = glade_get_widget_name(button);
    const std::string id = name ? name : "";
    for (int i = 0; i < 6; ++i) {
        if (id == color_buttons[i]) {
            // Only the held colours change here; the config gets them in apply.
            set_color_of(i < 3 ? self->hcolor : self->tcolor, i % 3, color_text(color));
            return;
        }
    }
    std::cout << "Preferences::on_btn_color_set: this should not happen" << std::endl;
}

// ---- the dialog ------------------------------------------------------------

void Preferences::apply()
{
    // Writes the widgets back into the live config sections; any section that is missing is
    // skipped.
    flush_entries();
    if (IOConfig* io = ConfigParser::section<IOConfig>("IO")) {
        io->set_output_path(get_text("entryDataDirectory"));
        io->set_prefix(get_text("entryPrefix"));
        // 0 is the fallback when the entry is not read as a number.
        io->set_run_number(entry2int("entryRunNumber", 0));
        // A text that is no size, as the section reads one, keeps the one
        // there is.
        unsigned long size = io->get_max_size();
        if (Ostrel::par_text::parse_byte_count(get_text("entryFileSize"), size))
            io->set_max_size(size);
        io->set_compression(btn_active("BtnCompress"));
    }
    GeneralConfig* general = ConfigParser::section<GeneralConfig>("general");
    if (general) {
        general->set_ped_nevts(spin_value(this, "spinNped"));
        general->set_ped_min_sample(spin_value(this, "spinMinSample"));
        // The radio pair is stored as fast or normal.
        general->set_ped_method(btn_active("btnFastPedestals") ? GeneralConfig::fast : GeneralConfig::normal);
        general->set_ped_update(btn_active("btnUpdatePedestals"));
        general->set_ped_period(spin_value(this, "spinPedPeriod"));
        // The update flag is also pushed to the analysis of each GenModule in the main run
        // manager, so it acts now and not only in the config.
        const bool update = general->get_ped_update();
        if (Ostrel::RunManager* rm = Ostrel::DAQmanager::theDAQmanager()->find_runmanager(Ostrel::DAQid("main")))
            for (Ostrel::Module* m : rm->modules())
                if (GenModule* module = dynamic_cast<GenModule*>(m))
                    if (const std::shared_ptr<Analysis> analysis = module->hold_analysis())
                        analysis->DoPedestalUpdate(update);
        general->set_monitor_buffer(spin_value(this, "spinMonitorBuffer"));
        general->set_soap_port(spin_value(this, "spinSOAPport"));
    }
    if (PathConfig* paths = ConfigParser::section<PathConfig>("paths")) {
        // Each kept list is rebuilt from its store's rows, in the order set with Up and Down, and
        // purged before it replaces the section's list.
        for (const auto& kept : stores) {
            SearchPath list;
            for (const std::string& dir : column_texts(GTK_TREE_MODEL(kept.second)))
                list.add_path(dir);
            list.purge();
            paths->set_path(kept.first, list);
        }
    }
    // Colours chosen with the buttons are stored only here, so Cancel drops them.
    if (general) {
        general->hsts(hcolor);
        general->tracers(tcolor);
    }
}

void Preferences::on_Apply(GtkWidget*, gpointer data)
{
    // Applies the changes and leaves the dialog open.
    me(data)->apply();
}

void Preferences::on_OK(GtkWidget*, gpointer data)
{
    // Applies the changes, then closes the dialog the same way Cancel does.
    me(data)->apply();
    on_Cancel(nullptr, data);
}

void Preferences::on_Cancel(GtkWidget*, gpointer data)
{
    // Edits that were not applied are lost with the dialog. Deletion is deferred through
    // delete_later rather than done inside the handler.
    me(data)->delete_later();
}

gboolean Preferences::on_Close(GtkWidget*, GdkEvent*, gpointer data)
{
    // Returning TRUE tells GTK the delete event is handled, so its default handler does not
    // destroy the window. The object is deleted here at once.
    delete me(data);
    return TRUE;
}

void Preferences::on_Help(GtkWidget*, gpointer data)
{
    // Only the first two notebook pages have help topics; on any other page Help does nothing.
    const int page = gtk_notebook_get_current_page(GTK_NOTEBOOK(me(data)->get_widget("notebookPreferences")));
    if (page == 0)
        gtk_help_display("acquire-data");
    else if (page == 1)
        gtk_help_display("general-config");
}
