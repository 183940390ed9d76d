// The plug-in settings dialog as the operator uses it: every page's edits
// written back at OK, a bad element name and a plug-in name taken refused,
// the configuration read again with the panels back, and a new
// configuration that does not read leaving the previous one running.
#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "GuiTest.h"
#include "common/SetUpAcquisition.h"
#include "common/TestUtil.h"
#include "config/ConfigParser.h"
#include "daq/DAQcontroller.h"
#include "daq/GenModule.h"
#include "daq/MainWindowView.h"
#include "gui/dialogs/PluginSettings.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Records the calls made on the main window as strings, in order, so a test can check their
// sequence. For ids {"7", "9"}, set_module_list stores "modules 7 9". update_run_menu records
// nothing.
struct StandIn : MainWindowView {
    std::vector<std::string> calls;
    void set_module_list(std::vector<std::string> ids) override
    {
        std::string call = "modules";
        for (const std::string& id : ids)
            call += " " + id;
        calls.push_back(call);
    }
    void clear_modules() override { calls.push_back("clear"); }
    void update_run_menu(const std::string&, Ostrel::RunState::StatusType) override {}
    void stop_timer() override { calls.push_back("stop_timer"); }
    void start_timer() override { calls.push_back("start_timer"); }
    void acquisition_set_up() override { calls.push_back("set_up"); }
};

// Answers the prompts and messages that come up, every 20 ms from the
// main loop (also from a modal dialog's own): a prompt gets the next
// queued texts, the hook chooser picks the hook the next answer names, a
// message is read and confirmed.
class Operator {
public:
    // The timeout keeps the pointer to this object, so the destructor removes the source before
    // the object is gone. It fires every 20 ms from whichever main loop is running, including the
    // loop of a modal dialog.
    Operator() : id_(g_timeout_add(20, &Operator::tick, this)) {}
    ~Operator() { g_source_remove(id_); }
    // Answers are used first in, first out, and each prompt the tick handles uses up exactly one.
    void answer(std::vector<std::string> texts) { answers.push_back(std::move(texts)); }

    // A test checks that this is empty to show that every queued answer found its prompt.
    std::deque<std::vector<std::string>> answers;
    // Holds the texts of the message dialogs in the order they were confirmed.
    std::vector<std::string> messages;

private:
    // Walks the widget tree depth first, in each container's child order, so the order of the
    // found widgets decides which queued text goes into which entry.
    static void entries(GtkWidget* w, std::vector<GtkWidget*>& out)
    {
        if (GTK_IS_ENTRY(w) || GTK_IS_COMBO_BOX(w))
            out.push_back(w);
        GList* children = GTK_IS_CONTAINER(w) ? gtk_container_get_children(GTK_CONTAINER(w)) : nullptr;
        for (GList* l = children; l; l = l->next)
            entries(GTK_WIDGET(l->data), out);
        g_list_free(children);
    }
    // Handles at most one dialog per tick. It returns G_SOURCE_CONTINUE, so it keeps running until
    // the destructor removes it.
    static gboolean tick(gpointer self)
    {
        auto* op = static_cast<Operator*>(self);
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next) {
            GtkWidget* w = GTK_WIDGET(l->data);
            // Only mapped modal dialogs are treated as prompts; every other toplevel window is
            // passed over.
            if (!GTK_IS_DIALOG(w) || !gtk_widget_get_mapped(w) || !gtk_window_get_modal(GTK_WINDOW(w)))
                continue;
            if (GTK_IS_MESSAGE_DIALOG(w)) {
                gchar* text = nullptr;
                // The string property comes back as a newly allocated copy, or null when it is
                // unset, so it is freed after it has been copied.
                g_object_get(w, "text", &text, nullptr);
                op->messages.emplace_back(text ? text : "");
                g_free(text);
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
                // A response can close the dialog, so the walk stops here instead of going on
                // through windows that may have changed.
                break;
            }
            std::vector<GtkWidget*> found;
            entries(w, found);
            // A dialog with no fields, or one that arrives while nothing is queued, is left alone,
            // and the walk moves on to the next toplevel.
            if (found.empty() || op->answers.empty())
                continue;
            // Copied before pop_front, because a reference to the front element would dangle once
            // it is removed.
            const std::vector<std::string> texts = op->answers.front();
            op->answers.pop_front();
            // A combo box marks the hook chooser; the first text names the hook to pick.
            auto combo_at = std::find_if(found.begin(), found.end(), [](GtkWidget* f) { return GTK_IS_COMBO_BOX(f); });
            if (combo_at != found.end()) {
                GtkComboBox* combo = GTK_COMBO_BOX(*combo_at);
                // Tries rows 0, 1, 2 and so on until setting a row no longer makes it the active
                // one, which means it has passed the last row. For {"irq_stop"} over the rows
                // irq_enable and irq_stop, row 0 misses and row 1 hits, and the break leaves row 1
                // active.
                for (int i = 0; gtk_combo_box_set_active(combo, i), gtk_combo_box_get_active(combo) == i; ++i) {
                    gchar* name = gtk_combo_box_get_active_text(combo);
                    const bool hit = name && texts[0] == name;
                    g_free(name);
                    if (hit)
                        break;
                }
                // The hook chooser is answered with GTK_RESPONSE_OK; the text prompts below get
                // GTK_RESPONSE_ACCEPT.
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
                break;
            }
            // Every widget found here is an entry, since any combo box was handled above. Texts
            // fill the entries in order, up to whichever runs out first: extra texts are ignored
            // and extra entries keep their contents.
            for (size_t i = 0; i < found.size() && i < texts.size(); ++i)
                gtk_entry_set_text(GTK_ENTRY(found[i]), texts[i].c_str());
            gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
            break;
        }
        // Only the list is freed, because it does not hold its own references to the windows.
        g_list_free(tops);
        return G_SOURCE_CONTINUE;
    }
    guint id_;
};

// Reads every column of every row as a string, in model column order; a null cell becomes "".
Rows rows(GtkWidget* view)
{
    Rows out;
    GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
    const int columns = gtk_tree_model_get_n_columns(model);
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        out.emplace_back();
        for (int c = 0; c < columns; ++c) {
            gchar* text = nullptr;
            gtk_tree_model_get(model, &it, c, &text, -1);
            out.back().emplace_back(text ? text : "");
            g_free(text);
        }
    }
    return out;
}

// Selects a top-level row by its index, which is what the delete button then acts on.
void select_row(GtkWidget* view, int row)
{
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)), path);
    gtk_tree_path_free(path);
}

// Types the text into the cell of the view's column at that position, as
// the cell's editor hands it over when the operator presses Enter.
void edit_cell(GtkWidget* view, int column, int row, const char* text)
{
    // The column is counted by its position in the view, which need not match the model's column
    // order. In the test, edit_cell with column 4 changes the language that rows() reports third.
    GtkTreeViewColumn* col = gtk_tree_view_get_column(GTK_TREE_VIEW(view), column);
    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(col));
    const std::string path = std::to_string(row);
    // Emits "edited" on the column's first cell renderer, with the row given as a path string such
    // as "0", the way the cell editor delivers an edit.
    g_signal_emit_by_name(cells->data, "edited", path.c_str(), text);
    g_list_free(cells);
}

std::string text_of(xmlNodePtr node, const char* child)
{
    return ConfigParser::theConfig()->get_value<std::string>(node, child, std::string("<none>"));
}

std::string attribute(xmlNodePtr node, const char* name)
{
    return ConfigParser::theConfig()->get_attribute<std::string>(node, name, std::string("<none>"));
}

// The reload's files in the temporary folder that mention the text.
std::string files_left_with(const std::string& text)
{
    // Looks only at folders whose names start with "tellum-", which is what the rfind at position
    // 0 tests, and checks the two fixed file names in each. It returns their paths separated by
    // spaces, or "" when none mention the text.
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator(g_get_tmp_dir()))
        if (entry.path().filename().string().rfind("tellum-", 0) == 0)
            for (const char* file : {"___tellum___.xml", "previous.xml"}) {
                const std::string path = (entry.path() / file).string();
                if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS) && testutil::read_file(path).find(text) != std::string::npos)
                    found += path + " ";
            }
    return found;
}

// Each test starts from a configuration with two plug-ins, an interrupt, a data logger and module
// 7. It is parsed, acquisition is set up from it, and the dialog is built from the bundled glade
// resource.
class PluginSettingsTest : public GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        if (IsSkipped())
            return;
        dir = testutil::make_temp_dir("plugins");
        file = dir + "/brisko.xml";
        testutil::write_file(
            file, "<?xml version=\"1.0\"?>\n"
                  "<Sorbek xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                  " xsi:noNamespaceSchemaLocation=\"sorbek.xsd\">\n"
                  "<paths><libpaths><path>" PLUGIN_TEST_DIR "</path></libpaths></paths>\n"
                  "<plugins>\n"
                  "<plugin name=\"gadgets\" module=\"gadget\" lang=\"c++\"><lib>libsection_plugin.so</lib>"
                  "<hook>create_gadgets</hook></plugin>\n"
                  "<plugin name=\"spare\" module=\"spare\" lang=\"c++\"><lib>libsection_plugin.so</lib>"
                  "<hook>create_gadgets</hook></plugin>\n"
                  "<interrupt><lib>libsection_plugin.so</lib><enable>irq_enable</enable><stop>irq_stop</stop>"
                  "</interrupt>\n"
                  "<data_logger><lib>libsection_plugin.so</lib><hook>make_logger</hook></data_logger>\n"
                  "</plugins>\n"
                  "<modules><gadget name=\"7\" address=\"0x10\"/></modules>\n"
                  "</Sorbek>\n");
        ConfigParser* config = ConfigParser::theConfig();
        config->reset();
        // A parse that succeeds returns 1.
        ASSERT_EQ(1, config->parse(file.c_str()));
        testutil::set_up_acquisition();
        DAQcontroller::instance()->set_main_window(&view);

        GBytes* bytes = g_resources_lookup_data("/org/korvane/Tellum/glade/brisko.glade",
                                                G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        ASSERT_NE(nullptr, bytes);
        gsize size = 0;
        const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        dialog = new PluginSettings(&view);
        ASSERT_EQ(0, dialog->init(data, int(size), "plugin_dialog"));
        g_bytes_unref(bytes);
        // Drops the calls made during set-up, so a test sees only the calls the dialog causes.
        view.calls.clear();
    }
    void TearDown() override
    {
        delete dialog;
        // The controller points at this fixture's view, so the pointer is cleared before the
        // fixture is destroyed.
        DAQcontroller::instance()->set_main_window(nullptr);
        // The configuration is a singleton that outlives each test, and one test turns validation
        // on, so it is reset here.
        ConfigParser::theConfig()->set_do_validate(false);
        ConfigParser::theConfig()->reset();
        GuiTest::TearDown();
    }
    GtkWidget* widget(const char* id) { return dialog->get_widget(id); }

    std::string dir, file;
    StandIn view;
    PluginSettings* dialog = nullptr;
};

} // namespace

TEST_F(PluginSettingsTest, EveryPageWrittenBackAndTheConfigurationReadAgain)
{
    EXPECT_EQ((Rows{{"gadgets", "gadget", "c++", "create_gadgets", "libsection_plugin.so"},
                    {"spare", "spare", "c++", "create_gadgets", "libsection_plugin.so"}}),
              rows(widget("treePlugins")));
    EXPECT_EQ((Rows{{"gadget", "7", "0x10"}}), rows(widget("treeModules")));
    EXPECT_EQ("irq_stop", dialog->get_text("entryIntStop"));
    EXPECT_EQ("", dialog->get_text("entryIntStart"));
    EXPECT_EQ("make_logger", dialog->get_text("entryDhook"));
    EXPECT_TRUE(dialog->btn_active("toggleDataLogger"));
    EXPECT_EQ(1u, rows(widget("treeDrivers")).size());

    // The operator is created only after the starting state has been read. Each answer is queued
    // before its click, because the click returns only once the prompt has been answered.
    Operator op;
    // A plug-in deleted and added again under its name, with a new element.
    select_row(widget("treePlugins"), 1);
    dialog->click_button("btnDelete");
    op.answer({"spare", "gizmo"});
    dialog->click_button("btnAdd");
    // "9 lives" is refused as an element name; the answer is still used up, and the refusal is
    // read as the first message.
    op.answer({"bad", "9 lives"});
    dialog->click_button("btnAdd");
    // A name on the list already is refused: OK would overwrite its hook
    // and library.
    op.answer({"gadgets", "other"});
    dialog->click_button("btnAdd");
    // The language of a plug-in already stored changes in the list only.
    edit_cell(widget("treePlugins"), 4, 0, "fortran");
    // Emptied entries keep what is stored.
    dialog->set_text("entryDhook", "");
    dialog->set_text("entryIntStop", "");
    // Given as "Data", the type is listed as "data".
    op.answer({"Data", "make_rm", "libsection_plugin.so"});
    dialog->click_button("btnAddRM");
    // The hook chooser lists the interrupt library, found on the search
    // path.
    op.answer({"irq_stop"});
    dialog->click_button("btnDisable");
    // An unknown RunManager type is refused with the list of valid types.
    op.answer({"bogus", "h", "l"});
    dialog->click_button("btnAddRM");
    op.answer({"gadget", "9", "0x20"});
    dialog->click_button("btnAddModule");
    op.answer({"widget", "3", "0x1"});
    dialog->click_button("btnAddModule");
    op.answer({"no element", "4", "0x2"});
    dialog->click_button("btnAddModule");

    // Every queued answer was taken, and the four refusals appear in the order of their clicks.
    EXPECT_TRUE(op.answers.empty());
    EXPECT_EQ((std::vector<std::string>{
                  "\"9 lives\" cannot name an element",
                  "A plug-in named \"gadgets\" is on the list already",
                  "A RunManager type must be any of:\n   data\n   int_trg\n   pulse\n   pedestal\n   scan\n",
                  "\"no element\" cannot name an element"}),
              op.messages);
    // The spare plug-in that was added again keeps its name, takes the new element, and has no
    // hook or library.
    EXPECT_EQ((Rows{{"gadgets", "gadget", "fortran", "create_gadgets", "libsection_plugin.so"},
                    {"spare", "gizmo", "c++", "", ""}}),
              rows(widget("treePlugins")));
    EXPECT_EQ((Rows{{"data", "make_rm", "libsection_plugin.so"}}), rows(widget("treeRunManager")));
    EXPECT_EQ("irq_stop", dialog->get_text("entryIntDisable"));

    // OK writes the pages back and reads the configuration again; no temporary copy that mentions
    // the new element may be left behind.
    dialog->click_button("btnPluginOK");
    EXPECT_EQ("", files_left_with("gizmo"));

    ConfigParser* config = ConfigParser::theConfig();
    xmlNodePtr spare = config->find_plugin("spare");
    ASSERT_NE(nullptr, spare);
    EXPECT_EQ("gizmo", attribute(spare, "module"));
    EXPECT_EQ("c++", attribute(spare, "lang"));
    // The language edited in the list was not saved, and the emptied data-logger and stop entries
    // kept their stored values.
    EXPECT_EQ("c++", attribute(config->find_plugin("gadgets"), "lang"));
    EXPECT_EQ("create_gadgets", text_of(config->find_plugin("gadgets"), "hook"));
    EXPECT_EQ("libsection_plugin.so", text_of(config->find_plugin("gadgets"), "lib"));
    std::vector<xmlNodePtr> found;
    ASSERT_EQ(1, config->get_node("//plugins/data_logger", found));
    EXPECT_EQ("make_logger", text_of(found[0], "hook"));
    ASSERT_EQ(1, config->get_node("//plugins/interrupt", found));
    EXPECT_EQ("irq_stop", text_of(found[0], "stop"));
    EXPECT_EQ("irq_enable", text_of(found[0], "enable"));
    EXPECT_EQ("irq_stop", text_of(found[0], "disable"));
    ASSERT_EQ(1, config->get_node("//plugins/run_managers/data", found));
    EXPECT_EQ("make_rm", text_of(found[0], "hook"));
    EXPECT_EQ("libsection_plugin.so", text_of(found[0], "lib"));
    xmlNodePtr gadget = config->find_module("gadget", "9");
    ASSERT_NE(nullptr, gadget);
    // The new gadget module gains a channels child of 8, while the widget module is saved with no
    // children.
    EXPECT_EQ("8", text_of(gadget, "channels"));
    EXPECT_EQ("0x20", attribute(gadget, "address"));
    xmlNodePtr widget_module = config->find_module("widget", "3");
    ASSERT_NE(nullptr, widget_module);
    EXPECT_EQ(nullptr, widget_module->children);
    EXPECT_EQ("0x1", attribute(widget_module, "address"));

    // The acquisition is set up anew from the saved file, and the window
    // gets its panels back, its refresh stopped throughout.
    EXPECT_NE(nullptr, DAQcontroller::instance()->get_run_manager());
    EXPECT_NE(nullptr, GenModule::find_module(Ostrel::DAQid("9")));
    // The window is cleared and its refresh stopped first; it gets the module list, the set-up
    // call and the one restart of the timer last.
    ASSERT_GE(view.calls.size(), 4u);
    EXPECT_EQ("clear", view.calls.front());
    EXPECT_EQ("stop_timer", view.calls[1]);
    EXPECT_EQ((std::vector<std::string>{"modules 7 9", "set_up", "start_timer"}),
              std::vector<std::string>(view.calls.end() - 3, view.calls.end()));
    EXPECT_EQ(1, std::count(view.calls.begin(), view.calls.end(), "start_timer"));
    // No message beyond the four refusals appeared during OK.
    EXPECT_TRUE(op.messages.size() == 4u) << op.messages.back();
}

TEST_F(PluginSettingsTest, ANewConfigurationThatDoesNotReadLeavesThePreviousRunning)
{
    // Read back with validation, a plug-in in a language the schema refuses
    // does not read.
    ConfigParser::theConfig()->set_do_validate(true);
    // Module 7 has to be running before the failed reload, so that the check afterwards means
    // something.
    ASSERT_TRUE(GenModule::find_module(Ostrel::DAQid("7")));
    Operator op;
    op.answer({"snake", "serpent"});
    dialog->click_button("btnAdd");
    // Row 2 is the plug-in just added; with validation on, its python language makes the saved
    // file fail to read.
    edit_cell(widget("treePlugins"), 4, 2, "python");

    const std::string out = testutil::capture_stdout([&] { dialog->click_button("btnPluginOK"); });
    EXPECT_NE(std::string::npos, out.find("Could not load new configuration")) << out;

    ConfigParser* config = ConfigParser::theConfig();
    EXPECT_EQ(nullptr, config->find_plugin("snake"));
    EXPECT_NE(nullptr, config->find_plugin("gadgets"));
    EXPECT_NE(nullptr, DAQcontroller::instance()->get_run_manager());
    EXPECT_NE(nullptr, GenModule::find_module(Ostrel::DAQid("7")));
    // The previous configuration runs again: module 7 alone, set up, with the timer restarted.
    EXPECT_EQ((std::vector<std::string>{"modules 7", "set_up", "start_timer"}),
              std::vector<std::string>(view.calls.end() - 3, view.calls.end()));

    // The operator is told, and the file that did not read is kept in a
    // folder of the user's alone.
    ASSERT_EQ(1u, op.messages.size());
    const std::string said = op.messages[0];
    const std::string head = "The new configuration could not be read:\nthe previous one runs again.\n"
                             "The new one is kept in\n";
    ASSERT_EQ(0u, said.find(head)) << said;
    // Whatever follows the fixed head of the message is the path of the file that was kept.
    const std::string kept = said.substr(head.size());
    EXPECT_EQ("___tellum___.xml", kept.substr(kept.rfind('/') + 1));
    EXPECT_NE(std::string::npos, testutil::read_file(kept).find("python"));
    const std::string folder = kept.substr(0, kept.rfind('/'));
    struct stat st;
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    // The folder may be read only by its owner.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    g_unlink(kept.c_str());
    // rmdir succeeds only on an empty folder, so the kept file must be the only thing in it.
    EXPECT_EQ(0, g_rmdir(folder.c_str())) << "the folder holds more than the kept file";
}
