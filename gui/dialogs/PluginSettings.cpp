/*
 * Edits the configuration's plugins section and its module list through four list stores
 * (plug-ins, run managers, modules, drivers) and text entries for interrupts and the data logger.
 * user_init builds the views and then fills them from the document, under its mutex, and from the
 * DAQ manager's module map. The buttons edit only the stores and entries, and deleted plug-ins and
 * modules are remembered in maps; the data-logger toggle is the one control that updates
 * PluginParser at once. OK calls reload. reload keeps the previous configuration and stops the
 * run, then write_document merges the stores into the document, which is saved to a new file and
 * loaded. On failure the message says whether the previous configuration runs again.
 */
#include "gui/dialogs/PluginSettings.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <vector>

#include <glib/gstdio.h>
#include <libxml/tree.h>

#include "config/ConfigParser.h"
#include "config/GeneralConfig.h"
#include "config/PathConfig.h"
#include "config/PathUtils.h"
#include "config/PluginParser.h"
#include "daq/GenModule.h"
#include "gui/ConfigReload.h"
#include "gui/GtkUtils.h"
#include "gui/MessageBox.h"
#include "daq/MainWindowView.h"
#include "gui/dialogs/PluginHook.h"
#include "ostrel/DAQmanager.h"
#include "ostrel/Log.h"

namespace {

// Interrupt entries and the elements they stand for.
const struct {
    // The entry widget's name, and the child element of "interrupt" whose text it shows and sets.
    const char* entry;
    const char* element;
} interrupt_fields[] = {
    {"entryIntLibrary", "lib"}, {"entryIntEnable", "enable"}, {"entryIntDisable", "disable"},
    {"entryIntStart", "start"}, {"entryIntStop", "stop"},     {"entryIntReset", "reset"},
};

// The only run-manager types on_runmanager_add accepts; the check is made after lowercasing.
const char* const run_manager_types[] = {"data", "int_trg", "pulse", "pedestal", "scan"};

// Each extension is its own filter under the same label; the list ends with a null entry.
const char* const library_filters[] = {"Libraries|*.so", "Libraries|*.dylib", "Libraries|*.dll", "All|*",
                                       nullptr};

// What may name an element of the document.
bool is_element_name(const std::string& name)
{
    // xmlValidateName returns 0 for a valid name, and its 0 argument rejects surrounding blanks.
    // "my-plugin" passes, while "1abc" and "" fail.
    return !name.empty() && xmlValidateName(BAD_CAST name.c_str(), 0) == 0;
}

bool named(xmlNodePtr n, const char* name)
{
    // The node type is checked first, so text and comment nodes never match.
    return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

std::string cell(GtkListStore* store, GtkTreeIter* it, int column)
{
    gchar* text = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(store), it, column, &text, -1);
    // A cell that was never set gives an empty string.
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

void append(GtkListStore* store, std::initializer_list<std::string> texts)
{
    GtkTreeIter it;
    // Texts fill columns 0, 1, 2 and so on, in order; columns after the last text stay unset.
    gtk_list_store_append(store, &it);
    int column = 0;
    for (const std::string& text : texts)
        gtk_list_store_set(store, &it, column++, text.c_str(), -1);
}

// Every row of the store, in view order, as its texts.
std::vector<std::vector<std::string>> rows(GtkListStore* store)
{
    std::vector<std::vector<std::string>> out;
    // Every row carries all of the model's columns, so row[i] is model column i whatever the view
    // shows.
    const int columns = gtk_tree_model_get_n_columns(GTK_TREE_MODEL(store));
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store), &it); ok;
         ok = gtk_tree_model_iter_next(GTK_TREE_MODEL(store), &it)) {
        std::vector<std::string> row;
        for (int c = 0; c < columns; ++c)
            row.push_back(cell(store, &it, c));
        out.push_back(row);
    }
    return out;
}

void add_column(GtkWidget* view, const char* title, int column, bool editable)
{
    GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
    // An editable renderer carries its view under "tree" and its model column as the signal data,
    // which is all on_cell_edited needs to write the new text back.
    if (editable) {
        g_object_set(renderer, "editable", TRUE, nullptr);
        g_object_set_data(G_OBJECT(renderer), "tree", view);
        g_signal_connect(renderer, "edited", G_CALLBACK(&PluginSettings::on_cell_edited), GINT_TO_POINTER(column));
    } else {
        g_object_set(renderer, "xalign", 0.0, nullptr);
    }
    // The view column is appended, so display order follows the call order while the text comes
    // from the model column given. Plug-ins show Lang last although it is stored in column 2.
    gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(view), -1, title, renderer, "text", column, nullptr);
}

// The child element `name` of `parent`, made when there is none.
xmlNodePtr child(ConfigParser* config, xmlNodePtr parent, const std::string& name)
{
    xmlNodePtr n = config->find_element(parent, name);
    // A missing child is created, so the result is never a lookup miss.
    return n ? n : config->create_element(parent, name);
}

std::string child_text(ConfigParser* config, xmlNodePtr node, const char* name)
{
    // An empty string when the child is missing.
    return config->get_value<std::string>(node, name, std::string());
}

} // namespace

PluginSettings::PluginSettings(MainWindowView* window) : main_window(window) {}

PluginSettings::~PluginSettings()
{
    // The views took their own references in build_views; this drops the ones made there. A store
    // is null only if build_views never ran.
    for (GtkListStore* store : {plugin_store, rm_store, md_store, drv_store})
        if (store)
            g_object_unref(store);
}

int PluginSettings::run(GladeApp* from, MainWindowView* window)
{
    // Returns -1 without a parent, when the dialog cannot be built, or when its window is no
    // GtkDialog; otherwise it returns the modal response.
    if (!from)
        return -1;
    auto* dialog = new PluginSettings(window);
    int response = -1;
    if (from->init_application(dialog, "plugin_dialog") == 0 && GTK_IS_DIALOG(dialog->get_main_window()))
        response = run_past_help(dialog->get_main_window());
    // Deleted after the modal run, whatever the response.
    delete dialog;
    return response;
}

void PluginSettings::auto_connect()
{
    connect["on_help"] = G_CALLBACK(&PluginSettings::on_help);
    connect["on_btnAdd"] = G_CALLBACK(&PluginSettings::on_btnAdd);
    connect["on_btnDelete"] = G_CALLBACK(&PluginSettings::on_btnDelete);
    connect["on_btnUp"] = G_CALLBACK(&PluginSettings::on_btnUp);
    connect["on_btnDown"] = G_CALLBACK(&PluginSettings::on_btnDown);
    connect["on_btnEdit"] = G_CALLBACK(&PluginSettings::on_btnEdit);
    connect["on_btnHook"] = G_CALLBACK(&PluginSettings::on_btnHook);
    connect["on_btnOK"] = G_CALLBACK(&PluginSettings::on_btnOK);
    connect["on_btnBrowseInt"] = G_CALLBACK(&PluginSettings::on_btnBrowseInt);
    connect["on_btnEnable"] = G_CALLBACK(&PluginSettings::on_btnEnable);
    connect["on_btnDisable"] = G_CALLBACK(&PluginSettings::on_btnDisable);
    connect["on_btnStart"] = G_CALLBACK(&PluginSettings::on_btnStart);
    connect["on_btnStop"] = G_CALLBACK(&PluginSettings::on_btnStop);
    connect["on_btnReset"] = G_CALLBACK(&PluginSettings::on_btnReset);
    connect["on_runmanager_add"] = G_CALLBACK(&PluginSettings::on_runmanager_add);
    connect["on_runmanager_remove"] = G_CALLBACK(&PluginSettings::on_runmanager_remove);
    connect["on_runmanager_hook"] = G_CALLBACK(&PluginSettings::on_runmanager_hook);
    connect["on_data_logger"] = G_CALLBACK(&PluginSettings::on_data_logger);
    connect["on_enable_data_logger"] = G_CALLBACK(&PluginSettings::on_enable_data_logger);
    connect["on_module_add"] = G_CALLBACK(&PluginSettings::on_module_add);
    connect["on_module_remove"] = G_CALLBACK(&PluginSettings::on_module_remove);
    connect["on_driver_add"] = G_CALLBACK(&PluginSettings::on_driver_add);
    connect["on_driver_remove"] = G_CALLBACK(&PluginSettings::on_driver_remove);
    connect["on_driver_hook"] = G_CALLBACK(&PluginSettings::on_driver_hook);
}

// ---- start-up ---------------------------------------------------------------

void PluginSettings::user_init()
{
    // The stores must exist before read_document and read_modules append rows to them.
    build_views();
    read_document();
    read_modules();
    auto* general = ConfigParser::section<GeneralConfig>("general");
    // The driver list starts with exactly this one VME row, with empty fields when there is no
    // general section.
    append(drv_store, {"VME", general ? general->get_vme_factory() : "", general ? general->get_vme_lib() : ""});
}

void PluginSettings::build_views()
{
    plugin_store = gtk_list_store_new(5, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
    rm_store = gtk_list_store_new(3, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
    md_store = gtk_list_store_new(3, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
    drv_store = gtk_list_store_new(3, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);

    const struct {
        const char* view;
        GtkListStore* store;
        std::vector<std::pair<const char*, int>> columns;
        // Plug-ins use 2, so Hook, Lib and Lang (view positions 2 to 4) are editable. The other
        // views list 3 columns each with a threshold of 3, so none of their columns is editable.
        int editable_from;   // columns from this position on are editable
    } views[] = {
        {"treePlugins", plugin_store, {{"Name", 0}, {"Element", 1}, {"Hook", 3}, {"Lib", 4}, {"Lang", 2}}, 2},
        {"treeRunManager", rm_store, {{"Type", 0}, {"Hook", 1}, {"Library", 2}}, 3},
        {"treeModules", md_store, {{"Element", 0}, {"ID", 1}, {"Address", 2}}, 3},
        {"treeDrivers", drv_store, {{"Driver", 0}, {"Hook", 1}, {"Library", 2}}, 3},
    };
    for (const auto& v : views) {
        GtkWidget* view = get_widget(v.view);
        // A missing view is skipped, but its store is still filled later.
        if (!view)
            continue;
        gtk_tree_view_set_model(GTK_TREE_VIEW(view), GTK_TREE_MODEL(v.store));
        for (size_t i = 0; i < v.columns.size(); ++i)
            add_column(view, v.columns[i].first, v.columns[i].second, int(i) >= v.editable_from);
    }
}

void PluginSettings::read_document()
{
    ConfigParser* config = ConfigParser::theConfig();
    // The same recursive mutex that write_document takes.
    std::lock_guard<std::recursive_mutex> lock(config->document_mutex());
    xmlNodePtr plugins = config->get_plugins_node();
    if (!plugins) {
        std::cout << "PluginSettins::user_init: something went wrong" << std::endl;
        return;
    }
    for (xmlNodePtr n = plugins->children; n; n = n->next) {
        if (named(n, "plugin")) {
            // Pushed in store order: name, module, lang, hook, lib.
            append(plugin_store, {config->get_attribute<std::string>(n, "name", ""),
                                  config->get_attribute<std::string>(n, "module", ""),
                                  config->get_attribute<std::string>(n, "lang", ""), child_text(config, n, "hook"),
                                  child_text(config, n, "lib")});
        } else if (named(n, "interrupt")) {
            // Only elements present in the document set their entries; the others keep their
            // initial text.
            for (const auto& f : interrupt_fields)
                if (config->find_element(n, f.element))
                    set_text(f.entry, child_text(config, n, f.element));
        } else if (named(n, "run_managers")) {
            // Each child's element name is its run-manager type.
            for (xmlNodePtr rm = n->children; rm; rm = rm->next)
                if (rm->type == XML_ELEMENT_NODE)
                    append(rm_store, {reinterpret_cast<const char*>(rm->name), child_text(config, rm, "hook"),
                                      child_text(config, rm, "lib")});
        } else if (named(n, "data_logger")) {
            set_text("entryDlib", child_text(config, n, "lib"));
            set_text("entryDhook", child_text(config, n, "hook"));
            // The handler is called directly as well, so the button label and PluginParser follow
            // the document.
            activate_button("toggleDataLogger", true);
            on_enable_data_logger(get_widget("toggleDataLogger"), this);
        }
    }
}

void PluginSettings::read_modules()
{
    for (const auto& entry : Ostrel::DAQmanager::theDAQmanager()->ModuleMap()) {
        // Only GenModule entries are listed; each is then looked up again by its id.
        if (!dynamic_cast<GenModule*>(entry.second))
            continue;
        GenModule* module = GenModule::find_module(entry.first);
        if (!module) {
            std::cout << "PluginSettings: module " << entry.first.str() << " is gone" << std::endl;
            continue;
        }
        std::string element;
        if (module->has_par("__section_name__"))
            element = module->get_par_value<std::string>("__section_name__");
        char address[32];
        // Formats, for example, 4096 as "0x1000"; 32 bytes hold "0x" plus 16 hex digits and the
        // terminator.
        std::snprintf(address, sizeof address, "0x%lx", module->get_address());
        append(md_store, {element, entry.first.str(), address});
    }
}

// ---- helpers ------------------------------------------------------------------

bool PluginSettings::selected(const char* view, GtkTreeIter& it) const
{
    GtkWidget* w = get_widget(view);
    // False when the view is missing or nothing is selected; the model argument is not needed.
    return w && gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(w)), nullptr, &it);
}

void PluginSettings::remove_selected(const char* view, GtkListStore* store, std::map<std::string, std::string>* deleted,
                                     int key, int value)
{
    GtkTreeIter it;
    if (!selected(view, it))
        return;
    // The map holds key text to value text: plug-in name to element, or module ID to element. A
    // repeated key keeps the last value.
    if (deleted)
        (*deleted)[cell(store, &it, key)] = cell(store, &it, value);
    gtk_list_store_remove(store, &it);
}

void PluginSettings::message(GtkMessageType type, const std::string& text) const
{
    run_message(window, type, text);
}

bool PluginSettings::choose_hook(const std::string& lib, std::string& chosen_lib, std::string& hook)
{
    // The chooser starts from the given library with no hook.
    auto* chooser = new PluginHook(lib, "");
    bool ok = false;
    if (init_application(chooser, "hook_dialog") == 0 && GTK_IS_DIALOG(chooser->get_main_window())) {
        // Only an OK answer copies anything out; otherwise both outputs stay as they were.
        ok = run_past_help(chooser->get_main_window()) == GTK_RESPONSE_OK;
        if (ok) {
            // Commits a library typed but not yet left, so lib() returns it.
            chooser->flush_entries();
            chosen_lib = chooser->lib();
            hook = chooser->hook();
        }
    }
    delete chooser;
    return ok;
}

void PluginSettings::choose_row_hook(const char* view, GtkListStore* store, int lib_column, int hook_column,
                                     bool normalise)
{
    GtkTreeIter it;
    std::string lib, hook;
    // The chooser starts from the library in the row's own library column.
    if (!selected(view, it) || !choose_hook(cell(store, &it, lib_column), lib, hook))
        return;
    // Only the driver view asks for the library path to be normalised.
    if (normalise)
        lib = PathUtils::normpath(lib);
    gtk_list_store_set(store, &it, lib_column, lib.c_str(), hook_column, hook.c_str(), -1);
}

void PluginSettings::on_cell_edited(GtkCellRendererText* renderer, gchar* path, gchar* text, gpointer column)
{
    auto* view = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(renderer), "tree"));
    if (!view)
        return;
    GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
    GtkTreeIter it;
    // path is the edited row's string path; column is the model column that add_column passed as
    // signal data.
    if (model && gtk_tree_model_get_iter_from_string(model, &it, path))
        gtk_list_store_set(GTK_LIST_STORE(model), &it, GPOINTER_TO_INT(column), text, -1);
}

void PluginSettings::on_help(GtkWidget*, GladeApp*) {}

// ---- plug-ins -------------------------------------------------------------------

void PluginSettings::on_btnAdd(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginSettings*>(app);
    std::vector<std::string> answers;
    // The prompts are separated by ':', and exactly two non-empty answers are required.
    if (get_a_string_list("Plugin name", "Plugin name:Plugin element", answers) != 2 || answers[0].empty() ||
        answers[1].empty()) {
        self->message(GTK_MESSAGE_ERROR, "I need both the name\nand the element");
        return;
    }
    if (!is_element_name(answers[1])) {
        self->message(GTK_MESSAGE_ERROR, "\"" + answers[1] + "\" cannot name an element");
        return;
    }
    // OK finds a plug-in's element by its name: a second row of that name
    // would overwrite the first one's.
    for (const auto& row : rows(self->plugin_store)) {
        if (row[0] == answers[0]) {
            self->message(GTK_MESSAGE_ERROR, "A plug-in named \"" + answers[0] + "\" is on the list already");
            return;
        }
    }
    // A new plug-in is c++ with no hook or library until Hook is chosen.
    append(self->plugin_store, {answers[0], answers[1], "c++", "", ""});
}

void PluginSettings::on_btnDelete(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginSettings*>(app);
    // Remembers the name and element, so OK can remove the plug-in from the document.
    self->remove_selected("treePlugins", self->plugin_store, &self->deleted_plugins, 0, 1);
}

void PluginSettings::on_btnEdit(GtkWidget*, GladeApp* app)
{
    static_cast<PluginSettings*>(app)->message(GTK_MESSAGE_INFO, "Not yet implemented");
}

void PluginSettings::on_btnUp(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginSettings*>(app);
    GtkTreeIter it, before;
    if (!self->selected("treePlugins", it))
        return;
    GtkTreePath* path = gtk_tree_model_get_path(GTK_TREE_MODEL(self->plugin_store), &it);
    // At the first row gtk_tree_path_prev fails and nothing moves.
    if (gtk_tree_path_prev(path) && gtk_tree_model_get_iter(GTK_TREE_MODEL(self->plugin_store), &before, path))
        gtk_list_store_swap(self->plugin_store, &it, &before);
    gtk_tree_path_free(path);
}

void PluginSettings::on_btnDown(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginSettings*>(app);
    GtkTreeIter it;
    if (!self->selected("treePlugins", it))
        return;
    // The step is made on a copy so it stays pointing at the selection; at the last row iter_next
    // fails and nothing moves.
    GtkTreeIter after = it;
    if (gtk_tree_model_iter_next(GTK_TREE_MODEL(self->plugin_store), &after))
        gtk_list_store_swap(self->plugin_store, &it, &after);
}

void PluginSettings::on_btnHook(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginSettings*>(app);
    // Library column 4, hook column 3.
    self->choose_row_hook("treePlugins", self->plugin_store, 4, 3);
}

// ---- interrupts -----------------------------------------------------------------

void PluginSettings::on_btnBrowseInt(GtkWidget*, GladeApp* app)
{
    const std::string folder = PathConfig::get_default_lib_dir();
    const std::string file = ::get_file_name("Find shared library", a_OpenFile,
                                           folder.empty() ? nullptr : folder.c_str(), library_filters);
    // Only the library entry changes; the hook entries keep their text.
    if (!file.empty())
        app->set_text("entryIntLibrary", file);
}

void PluginSettings::choose_interrupt(const char* entry)
{
    std::string lib, hook;
    // Only the hook is kept; the library chosen in the dialog does not replace entryIntLibrary.
    if (choose_hook(get_text("entryIntLibrary"), lib, hook))
        set_text(entry, hook);
}

void PluginSettings::on_btnEnable(GtkWidget*, GladeApp* app)
{
    static_cast<PluginSettings*>(app)->choose_interrupt("entryIntEnable");
}

void PluginSettings::on_btnDisable(GtkWidget*, GladeApp* app)
{
    static_cast<PluginSettings*>(app)->choose_interrupt("entryIntDisable");
}

void PluginSettings::on_btnStart(GtkWidget*, GladeApp* app)
{
    static_cast<PluginSettings*>(app)->choose_interrupt("entryIntStart");
}

void PluginSettings::on_btnStop(GtkWidget*, GladeApp* app)
{
    static_cast<PluginSettings*>(app)->choose_interrupt("entryIntStop");
}

void PluginSettings::on_btnReset(GtkWidget*, GladeApp* app)
{
    static_cast<PluginSettings*>(app)->choose_interrupt("entryIntReset");
}

// ---- run managers -----------------------------------------------------------------

void PluginSettings::on_runmanager_add(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginSettings*>(app);
    std::vector<std::string> answers;
    if (get_a_string_list("RunManager plugin", "Type - any of data, int_trg, pulse, pedestal or scan:Hook:Library",
                          answers) != 3)
        return;
    // "Data" is accepted as "data". The hook and library are taken unchecked.
    const std::string type = downcase(answers[0]);
    for (const char* known : run_manager_types) {
        if (type == known) {
            append(self->rm_store, {type, answers[1], answers[2]});
            return;
        }
    }
    self->message(GTK_MESSAGE_ERROR,
                  "A RunManager type must be any of:\n   data\n   int_trg\n   pulse\n   pedestal\n   scan\n");
}

void PluginSettings::on_runmanager_remove(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginSettings*>(app);
    self->remove_selected("treeRunManager", self->rm_store);
}

void PluginSettings::on_runmanager_hook(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginSettings*>(app);
    self->choose_row_hook("treeRunManager", self->rm_store, 2, 1);
}

// ---- data logger --------------------------------------------------------------------

void PluginSettings::on_enable_data_logger(GtkWidget* w, GladeApp*)
{
    // Off when the widget is missing or is no toggle button.
    const bool on = w && GTK_IS_TOGGLE_BUTTON(w) && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
    if (auto* plugins = ConfigParser::section<PluginParser>("plugins"))
        plugins->enable_data_logger(on);
    if (w && GTK_IS_BUTTON(w))
        gtk_button_set_label(GTK_BUTTON(w), on ? "Enabled" : "Disabled");
}

void PluginSettings::on_data_logger(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginSettings*>(app);
    std::string lib, hook;
    // Both entries take the chooser's answer together.
    if (self->choose_hook(self->get_text("entryDlib"), lib, hook)) {
        self->set_text("entryDlib", lib);
        self->set_text("entryDhook", hook);
    }
}

// ---- modules --------------------------------------------------------------------------

void PluginSettings::on_module_add(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginSettings*>(app);
    std::vector<std::string> answers;
    if (get_a_string_list("New module", "Element:ID:Address", answers) != 3)
        return;
    // The ID and address are taken unchecked.
    if (!is_element_name(answers[0])) {
        self->message(GTK_MESSAGE_ERROR, "\"" + answers[0] + "\" cannot name an element");
        return;
    }
    append(self->md_store, {answers[0], answers[1], answers[2]});
}

void PluginSettings::on_module_remove(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginSettings*>(app);
    // Key column 1 (ID), value column 0 (element): write_document removes the module by its
    // element and ID.
    self->remove_selected("treeModules", self->md_store, &self->deleted_modules, 1, 0);
}

// ---- drivers --------------------------------------------------------------------------

void PluginSettings::on_driver_add(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginSettings*>(app);
    // The new driver row has an empty hook and library.
    append(self->drv_store, {get_a_string("Driver type", "Type the driver identifier"), "", ""});
}

void PluginSettings::on_driver_remove(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginSettings*>(app);
    GtkTreeIter it;
    if (self->selected("treeDrivers", it))
        gtk_list_store_set(self->drv_store, &it, 1, "", 2, "", -1);
}

void PluginSettings::on_driver_hook(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginSettings*>(app);
    // The chosen library path is normalised before it goes into the row.
    self->choose_row_hook("treeDrivers", self->drv_store, 2, 1, true);
}

// ---- OK -------------------------------------------------------------------------------

void PluginSettings::write_document()
{
    ConfigParser* config = ConfigParser::theConfig();
    // The board plug-in's thread may add a board to the document meanwhile.
    std::lock_guard<std::recursive_mutex> lock(config->document_mutex());
    if (!config->root())
        return;
    xmlNodePtr plugins = config->get_plugins_node();
    if (!plugins)
        plugins = config->create_section("plugins");

    // Removals come first, so a plug-in deleted and then added again under the same name is
    // created afresh below.
    for (const auto& gone : deleted_plugins)
        config->remove_plugin(gone.first);
    deleted_plugins.clear();

    for (const auto& row : rows(plugin_store)) {
        xmlNodePtr plugin = config->find_plugin(row[0]);
        // An existing plug-in keeps its name, module and lang attributes; only hook and lib are
        // checked against the row.
        if (!plugin) {
            plugin = config->create_element(plugins, "plugin");
            config->set_attribute<std::string>(plugin, "name", row[0]);
            config->set_attribute<std::string>(plugin, "module", row[1]);
            config->set_attribute<std::string>(plugin, "lang", row[2]);
        }
        config->check_value<std::string>(plugin, "hook", row[3]);
        config->check_value<std::string>(plugin, "lib", row[4]);
    }

    const std::string logger_hook = get_text("entryDhook");
    // An empty hook leaves any existing data_logger element as it is.
    if (!logger_hook.empty()) {
        xmlNodePtr logger = child(config, plugins, "data_logger");
        config->set_value<std::string>(logger, "lib", get_text("entryDlib"));
        config->set_value<std::string>(logger, "hook", logger_hook);
    }

    if (auto* handler = dynamic_cast<PluginParser*>(config->get_handler("plugins")))
        for (const auto& row : rows(rm_store))
            handler->set_runmanager(row[0], row[2], row[1]);

    // The interrupt element is created even when every entry is empty.
    xmlNodePtr irq = child(config, plugins, "interrupt");
    for (const auto& f : interrupt_fields) {
        const std::string text = get_text(f.entry);
        // An empty entry leaves its element's previous text.
        if (!text.empty())
            config->set_value<std::string>(irq, f.element, text);
    }

    for (const auto& gone : deleted_modules)
        config->remove_module(gone.second, gone.first);
    deleted_modules.clear();

    xmlNodePtr modules = config->get_module_node();
    for (const auto& row : rows(md_store)) {
        // For example, a module listed without "__section_name__" has an empty element and is
        // skipped.
        if (!is_element_name(row[0])) {
            std::cout << "PluginSettings: module " << row[1] << " has no element name to be saved under"
                      << std::endl;
            continue;
        }
        // A module already in the document is left as it is; only new rows are created.
        if (config->find_module(row[0], row[1]))
            continue;
        // The modules section is created only when a new module needs it.
        if (!modules)
            modules = config->create_section("modules");
        xmlNodePtr module = config->create_element(modules, row[0]);
        config->set_attribute<std::string>(module, "name", row[1]);
        config->set_attribute<std::string>(module, "address", row[2]);
        // The parser registered for that element name fills the new node.
        if (SectionParser* handler = config->get_handler(row[0]))
            handler->save_config_node(module);
    }
}

void PluginSettings::on_btnOK(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginSettings*>(app);
    // Entries typed but not yet committed are included in what is written.
    self->flush_entries();
    // Nothing may leave a signal handler.
    try {
        self->reload();
    } catch (const std::exception& e) {
        Ostrel::ostream(Ostrel::LOG_ERROR) << "Plugin settings: " << e.what() << std::endl;
    } catch (...) {
        Ostrel::ostream(Ostrel::LOG_ERROR) << "Plugin settings: the reload failed" << std::endl;
    }
}

void PluginSettings::reload()
{
    ConfigReload reload;
    // Both checks come before anything changes, so a failure leaves the running configuration
    // untouched.
    if (!reload.error().empty()) {
        message(GTK_MESSAGE_ERROR, std::string("Cannot make a folder for the new configuration in ") +
                                       g_get_tmp_dir() + ":\n" + reload.error() + "\nNothing is changed.");
        return;
    }
    if (!reload.keep_previous()) {
        message(GTK_MESSAGE_ERROR, "The configuration cannot be saved as it is:\nnothing is changed.");
        return;
    }

    // The stop comes only after both checks have passed.
    ConfigReload::stop(main_window);
    write_document();
    const std::string fresh = reload.path("___tellum___.xml");
    const bool saved = ConfigReload::save_new(fresh);
    // When the save failed, load is handed an empty path.
    const ConfigReload::Outcome outcome = reload.load(saved ? fresh : std::string(), main_window);
    if (outcome == ConfigReload::Loaded)
        return;
    std::string text = "The new configuration could not be read";
    text += outcome == ConfigReload::Restored ? ":\nthe previous one runs again."
                                              : ",\nnor the previous one: the configuration is empty.";
    if (saved) {
        // The unreadable file is kept and its path is shown to the operator.
        reload.keep(fresh);
        text += "\nThe new one is kept in\n" + fresh;
    }
    message(GTK_MESSAGE_ERROR, text);
}
