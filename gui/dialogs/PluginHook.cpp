/*
 * Lists a shared library's entry points for the hook chooser and records the library and hook the
 * operator picks. find_symbols first opens the library with GModule and takes its own exported
 * list; otherwise it runs nm and hands the output to nm_symbols. The dialog keeps _lib and _hook
 * in step with the entries (process_text) and the combo (on_hook_selected). find_hooks fills the
 * combo from find_symbols and selects the first row, and browsing also sets _lang through
 * figure_out_lang.
 */
#include "gui/dialogs/PluginHook.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include <gmodule.h>

#include "config/PathConfig.h"
#include "config/PathUtils.h"
#include "gui/GtkUtils.h"

namespace {

using ExportedList = const char** (*)();

// The library's own list, when it exports one; false when it cannot be
// opened or exports none. Opened as the plug-in loader opens it, loaded
// or not.
bool exported_list(const std::string& path, std::vector<std::string>& names)
{
    // Lazy binding resolves the library's references only when they are used, so it can be opened
    // for inspection even when some are unresolved.
    GModule* library = g_module_open(path.c_str(), G_MODULE_BIND_LAZY);
    if (!library)
        return false;
    gpointer symbol = nullptr;
    // The lookup must succeed and also give a non-null address.
    const bool found = g_module_symbol(library, "tellum_get_exported_symbols", &symbol) && symbol;
    if (found)
        for (const char** p = reinterpret_cast<ExportedList>(symbol)(); p && *p; ++p)
            names.emplace_back(*p);
    // The names were copied into std::string first, because the pointers belong to the library
    // being closed.
    g_module_close(library);
    return found;
}

} // namespace

int find_symbols(const std::string& path, std::vector<std::string>& names)
{
    // Cleared first, so every failure leaves the list empty.
    names.clear();
    // Neither the loader nor nm would come back from a named pipe.
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR))
        return -1;
    if (exported_list(path, names))
        return 0;
    // An argument list, no shell: the path is one argument whatever it
    // holds, and "--" keeps it from reading as an option.
    const gchar* argv[] = {"nm", "-C", "--defined-only", "--", path.c_str(), nullptr};
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out,
                      nullptr, &status, &error)) {
        // g_spawn_sync sets error whenever it returns false.
        std::cout << "Cannot run nm: " << error->message << std::endl;
        g_error_free(error);
        return -1;
    }
    nm_symbols(out ? out : "", names);
    g_free(out);
    return status;
}

void nm_symbols(const std::string& listing, std::vector<std::string>& names)
{
    names.clear();
    std::vector<std::string> functions;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // Nothing after nm's "no symbol" message is parsed.
        if (line.find("no symbol") != std::string::npos)
            break;
        std::istringstream fields(line);
        std::string address, type;
        // Only an uppercase "T" (a global text symbol) passes. Demangled names with a parameter
        // list, such as "ns::f(int)", are skipped. For example, "0000000000001139 T my_hook"
        // passes as "my_hook".
        if (!(fields >> address >> type) || type != "T" || line.find('(') != std::string::npos)
            continue;
        std::string name;
        std::getline(fields, name);
        name = trim_str(name);
        if (!name.empty())
            functions.push_back(name);
    }
    std::sort(functions.begin(), functions.end());
    for (const std::string& f : functions) {
        // Plain substring tests, so a name such as "my_init_hook" is dropped as well.
        if (f.find("_fini") != std::string::npos || f.find("_init") != std::string::npos)
            continue;
        // Keeps only the last blank-separated word of the name; "a b" gives "b".
        const size_t blank = f.find_last_of(" \t");
        names.push_back(blank == std::string::npos ? f : f.substr(blank + 1));
    }
}

std::string figure_out_lang(const std::string& path)
{
    const size_t dot = path.rfind('.');
    // The extension is searched as a substring of "so dll dylib". "x.so" and "x.DLL" give c++, and
    // so does "x.d", because "d" lies inside "dll". "x.py" and a path without a dot give python.
    if (dot != std::string::npos && std::string("so dll dylib").find(downcase(path.substr(dot + 1))) != std::string::npos)
        return "c++";
    return "python";
}

// ---- the dialog -------------------------------------------------------------

PluginHook::PluginHook(const std::string& lib, const std::string& hook) : _lib(lib), _hook(hook) {}

void PluginHook::auto_connect()
{
    connect["on_help"] = G_CALLBACK(&PluginHook::on_help);
    connect["on_browse_lib"] = G_CALLBACK(&PluginHook::on_browse_lib);
    connect["on_find_symbols"] = G_CALLBACK(&PluginHook::on_find_symbols);
    connect["on_hook_selected"] = G_CALLBACK(&PluginHook::on_hook_selected);
}

void PluginHook::user_init()
{
    // The renderer shows column 0 of the string store that find_hooks installs.
    if (GtkWidget* combo = get_widget("comboHook")) {
        GtkCellRenderer* cell = gtk_cell_renderer_text_new();
        gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(combo), cell, TRUE);
        gtk_cell_layout_add_attribute(GTK_CELL_LAYOUT(combo), cell, "text", 0);
    }
    // A library passed in has its hooks listed at once.
    if (!_lib.empty()) {
        set_text("entryLibrary", _lib);
        find_hooks();
    }
}

void PluginHook::process_text(const char* name, GtkWidget* widget)
{
    const std::string text = gtk_entry_get_text(GTK_ENTRY(widget));
    // Any entry other than "entryLibrary" is taken as the hook.
    if (std::string(name) == "entryLibrary")
        _lib = text;
    else
        _hook = text;
}

void PluginHook::on_help(GtkWidget*, GladeApp*) {}

void PluginHook::on_browse_lib(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginHook*>(app);
    const char* filters[] = {"linux|*.so", "Mac OSX|*.dylib", "Windows|*.dll", "Python|*.py", "All|*", nullptr};
    const std::string folder = PathConfig::get_default_lib_dir();
    // Starts in the default library folder when one is configured.
    const std::string file =
        ::get_file_name("Find shared library", a_OpenFile, folder.empty() ? nullptr : folder.c_str(), filters);
    if (file.empty())
        return;
    self->_lib = file;
    self->_lang = figure_out_lang(file);
    self->set_text("entryLibrary", file);
}

void PluginHook::on_find_symbols(GtkWidget*, GladeApp* app)
{
    // A library typed and not left yet counts.
    app->flush_entries();
    static_cast<PluginHook*>(app)->find_hooks();
}

void PluginHook::find_hooks()
{
    const std::string typed = get_text("entryLibrary");
    // Needs both the stored library and text in the entry; the path is resolved from the entry's
    // text.
    if (_lib.empty() || typed.empty())
        return;
    const std::string path = PathConfig::find_library(typed);
    std::vector<std::string> names;
    // The return value of find_symbols is not checked; only the names matter.
    if (!path.empty())
        find_symbols(path, names);
    GtkWidget* combo = get_widget("comboHook");
    // With no names, the combo keeps the model it had.
    if (names.empty() || !combo)
        return;
    GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
    for (const std::string& name : names) {
        // The library's own bytes: a name that is no UTF-8 can neither be
        // shown nor saved in the configuration.
        if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
            continue;
        GtkTreeIter it;
        gtk_list_store_append(store, &it);
        gtk_list_store_set(store, &it, 0, name.c_str(), -1);
    }
    gtk_combo_box_set_model(GTK_COMBO_BOX(combo), GTK_TREE_MODEL(store));
    // The combo holds its own reference to the model, so dropping this one leaves the store alive
    // for as long as the combo uses it.
    g_object_unref(store);
    // Chosen as the operator's choice is: through the combo's handler.
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
    gtk_widget_queue_draw(combo);
    on_hook_selected(combo, this);
}

void PluginHook::on_hook_selected(GtkWidget*, GladeApp* app)
{
    auto* self = static_cast<PluginHook*>(app);
    GtkWidget* combo = self->get_widget("comboHook");
    GtkTreeIter it;
    // No active row, such as an empty model, leaves _hook unchanged.
    if (!combo || !gtk_combo_box_get_active_iter(GTK_COMBO_BOX(combo), &it))
        return;
    gchar* name = nullptr;
    gtk_tree_model_get(gtk_combo_box_get_model(GTK_COMBO_BOX(combo)), &it, 0, &name, -1);
    if (name)
        self->_hook = name;
    // gtk_tree_model_get returns a copy of the string, which is freed here after being copied into
    // _hook.
    g_free(name);
}
