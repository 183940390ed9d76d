/*
 * Runs the window side of the update check. run() makes a checker on the heap, records it in a set
 * of live checkers and starts the check on the worker thread. GLib timeouts then poll every 100 ms
 * until the worker is done, join it and build the dialog; the OK button starts the download
 * through a second pair of timeouts, and the end label reports success, cancel or the failure
 * sentence. Closing hides the window and cancels, and a 50 ms poll deletes the checker once the
 * worker and any folder chooser are done. Each timeout id is kept in a field so the destructor can
 * remove sources that are still pending.
 */
#include "gui/updatecheck/TellumCheckForUpdate.h"

#include <iostream>
#include <set>
#include <string>

#include "gui/GtkUtils.h"
#include "gui/updatecheck/TellumDownloadProgess.h"

namespace {

// The checkers that run made; GTK main thread only.
std::set<TellumCheckForUpdate*>& live()
{
    // Made on first use and never freed; discard() and cancel_all() are the only ways out of it.
    static std::set<TellumCheckForUpdate*> checkers;
    return checkers;
}

// Zeroing the id lets the destructor call this on every id and lets close() tell from close_source
// whether a poll is already pending.
void remove_source(guint& id)
{
    if (id)
        g_source_remove(id);
    id = 0;
}

GtkWidget* left_label(const std::string& text)
{
    GtkWidget* label = gtk_label_new(text.c_str());
    // Left horizontally and centred vertically, so wrapped failure text lines up with the box
    // edge.
    gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.5);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_LEFT);
    return label;
}

// A failure's sentence names a server, a path or a file: it wraps rather
// than widen the window past the screen.
void wrap(GtkWidget* label)
{
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    // A fixed width request of 360 px with natural height gives the wrapping a width to break at.
    gtk_widget_set_size_request(label, 360, -1);
}

} // namespace

// g_new0 zero-fills cb_data, so its widget pointers start null. Without a progress object the
// checker makes and owns one, deleted in the destructor.
TellumCheckForUpdate::TellumCheckForUpdate(AppDownloadProgress* P)
    : AppUpdateCheck(P), cb_data(g_new0(callback_data, 1))
{
    cb_data->chk = this;
    if (!P) {
        own_sink = new TellumDownloadProgess(nullptr);
        set_progress_obj(own_sink);
    }
}

// Sources are removed only after the join, so no poll fires on a freed checker. Handlers whose
// data is this are cut before the dialog is destroyed, so on_destroy does not run against the
// object being torn down.
TellumCheckForUpdate::~TellumCheckForUpdate()
{
    // The thread reports to the sink and the window: it ends first.
    cancel_download();
    join();
    remove_source(check_source);
    remove_source(start_source);
    remove_source(end_source);
    remove_source(close_source);
    if (dialog) {
        g_signal_handlers_disconnect_matched(dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        gtk_widget_destroy(dialog);
    }
    // Cleared before own_sink is deleted, so the base class keeps no pointer to the freed sink.
    set_progress_obj(nullptr);
    delete own_sink;
    g_free(cb_data);
}

// ---- the menu's check -------------------------------------------------------

void TellumCheckForUpdate::run(bool show_no_update)
{
    // The checker lives until discard(); its entry in the set lets cancel_all() reach it.
    auto* chk = new TellumCheckForUpdate(nullptr);
    live().insert(chk);
    chk->show_no_update = show_no_update;
    chk->check_for_update_async();
    // The id is kept so the destructor can remove the poll if the checker goes first.
    chk->check_source = g_timeout_add(100, &TellumCheckForUpdate::check_done, chk);
}

// Returns G_SOURCE_CONTINUE until the worker is done. When create_window gives nothing (no newer
// release and show_no_update false), the checker is discarded at once and the check stays silent.
gboolean TellumCheckForUpdate::check_done(gpointer data)
{
    auto* chk = static_cast<TellumCheckForUpdate*>(data);
    if (!chk->finished())
        return G_SOURCE_CONTINUE;
    // GLib drops a source that returns G_SOURCE_REMOVE, so the id is zeroed here to keep the
    // destructor from removing it a second time.
    chk->check_source = 0;
    chk->join();
    if (!chk->create_window(chk->show_no_update)) {
        discard(chk);
        return G_SOURCE_REMOVE;
    }
    gtk_window_set_modal(GTK_WINDOW(chk->dialog), TRUE);
    g_signal_connect(chk->dialog, "response", G_CALLBACK(&TellumCheckForUpdate::on_response), chk);
    return G_SOURCE_REMOVE;
}

// Only Quit (GTK_RESPONSE_CANCEL) and closing the window (GTK_RESPONSE_DELETE_EVENT) end the
// checker; any other response is ignored.
void TellumCheckForUpdate::on_response(GtkDialog*, gint response, gpointer data)
{
    if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT)
        static_cast<TellumCheckForUpdate*>(data)->close();
}

// The dialog is only hidden here; the destructor destroys it. A repeated close adds no second poll
// while close_source is set.
void TellumCheckForUpdate::close()
{
    if (dialog)
        gtk_widget_hide(dialog);
    cancel_download();
    if (!close_source)
        close_source = g_timeout_add(50, &TellumCheckForUpdate::closed_done, this);
}

gboolean TellumCheckForUpdate::closed_done(gpointer data)
{
    auto* chk = static_cast<TellumCheckForUpdate*>(data);
    // Waits for the worker and for a folder chooser still open in on_ok, which uses the checker
    // after the chooser returns.
    if (!chk->finished() || chk->asking)
        return G_SOURCE_CONTINUE;
    chk->close_source = 0;
    discard(chk);
    return G_SOURCE_REMOVE;
}

// Erased before delete, so on_destroy, run while the destructor destroys the dialog, finds the
// checker no longer live and does not call close() again.
void TellumCheckForUpdate::discard(TellumCheckForUpdate* chk)
{
    live().erase(chk);
    delete chk;
}

// Works on a copy because discard() erases from the set. All workers are asked to stop before the
// first destructor joins, so they wind down together.
void TellumCheckForUpdate::cancel_all()
{
    const std::set<TellumCheckForUpdate*> all = live();
    for (TellumCheckForUpdate* chk : all)
        chk->cancel_download();
    for (TellumCheckForUpdate* chk : all)
        discard(chk);
}

int TellumCheckForUpdate::count()
{
    return static_cast<int>(live().size());
}

// ---- the window -------------------------------------------------------------

GtkWidget* TellumCheckForUpdate::create_window(bool show_no_update_window)
{
    const bool newer = newer_release() == 1;
    // Nothing to show: the caller then discards the checker.
    if (!newer && !show_no_update_window)
        return nullptr;
    if (dialog)
        return dialog;
    const std::string app = get_application_name();
    // The only response button is Quit. OK is later packed into the action area by hand with no
    // response id, so its click reaches only on_ok.
    dialog = gtk_dialog_new_with_buttons(app.c_str(), nullptr, GtkDialogFlags(0), GTK_STOCK_QUIT,
                                         GTK_RESPONSE_CANCEL, nullptr);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    g_signal_connect(dialog, "destroy", G_CALLBACK(&TellumCheckForUpdate::on_destroy), this);

    GtkWidget* hbox = gtk_hbox_new(FALSE, 10);
    gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->vbox), hbox, TRUE, TRUE, 0);
    GtkWidget* left = gtk_vbox_new(FALSE, 0);
    gtk_box_pack_start(GTK_BOX(hbox), left, FALSE, FALSE, 0);
    GError* error = nullptr;
    // Scaled to 75x75 keeping its aspect ratio; when it cannot be loaded, the reason is printed
    // and the window goes on without it.
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource_at_scale("/org/korvane/Tellum/tellum-icon.svg", 75, 75,
                                                                TRUE, &error)) {
        gtk_box_pack_start(GTK_BOX(left), gtk_image_new_from_pixbuf(icon), FALSE, FALSE, 0);
        g_object_unref(icon);
    } else {
        std::cout << "Cannot load tellum-icon.svg: " << (error ? error->message : "") << std::endl;
        g_clear_error(&error);
    }
    // The empty label takes up the spare height, keeping the icon at the top.
    gtk_box_pack_start(GTK_BOX(left), gtk_label_new(""), TRUE, TRUE, 0);
    GtkWidget* right = gtk_vbox_new(FALSE, 0);
    gtk_box_pack_start(GTK_BOX(hbox), right, TRUE, TRUE, 0);

    if (!newer) {
        // A list that could not be had says nothing about the version.
        GtkWidget* label = failure().empty() ? gtk_label_new(("\nYou have the latest version of \n" + app + "\n").c_str())
                                             : left_label("\n" + failure() + "\n");
        if (!failure().empty())
            wrap(label);
        gtk_box_pack_start(GTK_BOX(right), label, FALSE, FALSE, 0);
        gtk_widget_show_all(dialog);
        return dialog;
    }

    // Named by the versions list: any bytes at all.
    const std::string file = readable(get_filename());
    gtk_box_pack_start(GTK_BOX(right),
                       gtk_label_new(("\nNew version of " + app + "\n" + file + "\nis ready for download.\n\n").c_str()),
                       FALSE, FALSE, 0);
    // labelQ, box and labelE are switched between question, progress and result; on_destroy nulls
    // them.
    cb_data->labelQ = left_label("Do you want to download and install ?\n");
    gtk_box_pack_start(GTK_BOX(right), cb_data->labelQ, FALSE, FALSE, 0);

    cb_data->box = gtk_vbox_new(FALSE, 0);
    gtk_box_pack_start(GTK_BOX(right), cb_data->box, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(cb_data->box), gtk_label_new(("Downloading " + file + "\n").c_str()), FALSE, FALSE,
                       0);
    GtkWidget* bar = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(cb_data->box), bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(cb_data->box), gtk_label_new("\n"), FALSE, FALSE, 0);
    // The bar reaches the sink only when the progress object is a TellumDownloadProgess, the
    // checker's own or one of that type passed in.
    if (auto* sink = dynamic_cast<TellumDownloadProgess*>(get_progress_obj()))
        sink->set_progress_bar(GTK_PROGRESS_BAR(bar));

    cb_data->labelE = left_label("Download Finished\n");
    wrap(cb_data->labelE);
    gtk_box_pack_start(GTK_BOX(right), cb_data->labelE, FALSE, FALSE, 0);

    ok_button = gtk_button_new_from_stock(GTK_STOCK_OK);
    gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->action_area), ok_button, FALSE, FALSE, 0);
    ok_handler = g_signal_connect(ok_button, "clicked", G_CALLBACK(&TellumCheckForUpdate::on_ok), this);

    // Everything is shown, then box and labelE are hidden, so only the question is visible at
    // first.
    gtk_widget_show_all(dialog);
    gtk_widget_queue_resize(dialog);
    gtk_widget_hide(cb_data->box);
    gtk_widget_hide(cb_data->labelE);
    return dialog;
}

// Pointers are nulled so that download_done and on_ok see the window is gone; the bar is unhooked
// so progress reports do not touch a destroyed widget.
void TellumCheckForUpdate::on_destroy(GtkWidget*, gpointer data)
{
    auto* chk = static_cast<TellumCheckForUpdate*>(data);
    chk->dialog = nullptr;
    chk->ok_button = nullptr;
    chk->cb_data->labelQ = chk->cb_data->labelE = chk->cb_data->box = nullptr;
    if (auto* sink = dynamic_cast<TellumDownloadProgess*>(chk->get_progress_obj()))
        sink->set_progress_bar(nullptr);
    // Destroyed from elsewhere (not by the checker): nothing is left to
    // show the download, which stops.
    if (live().count(chk))
        chk->close();
}

// The chooser is asked only for a name that passes plain_file_name when no folder is known.
void TellumCheckForUpdate::on_ok(GtkButton* button, gpointer data)
{
    auto* chk = static_cast<TellumCheckForUpdate*>(data);
    // A name that is refused fails the download with its reason.
    if (plain_file_name(chk->get_filename()) && chk->download_folder().empty()) {
        // No download folder is named: the operator says where, or nothing
        // is downloaded (and the question stays).
        // The window may be closed meanwhile: the checker stays until the
        // chooser has returned.
        chk->asking = true;
        const std::string folder = get_file_name("Download folder", a_OpenFolder, g_get_home_dir());
        chk->asking = false;
        // With the window gone, a close pending or no folder chosen, it returns with OK still
        // active.
        if (!chk->dialog || chk->close_source || folder.empty())
            return;
        chk->set_download_folder(folder);
    }
    gtk_widget_hide(chk->cb_data->labelQ);
    gtk_widget_show(chk->cb_data->box);
    gtk_widget_hide(chk->cb_data->labelE);
    // The download starts once.
    g_signal_handler_block(button, chk->ok_handler);
    gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
    // The id is kept so the destructor can remove the start if the checker goes first.
    chk->start_source = g_timeout_add(100, &TellumCheckForUpdate::start_download, chk);
}

gboolean TellumCheckForUpdate::start_download(gpointer data)
{
    auto* chk = static_cast<TellumCheckForUpdate*>(data);
    chk->start_source = 0;
    chk->download_update_async();
    chk->end_source = g_timeout_add(100, &TellumCheckForUpdate::download_done, chk);
    return G_SOURCE_REMOVE;
}

gboolean TellumCheckForUpdate::download_done(gpointer data)
{
    auto* chk = static_cast<TellumCheckForUpdate*>(data);
    if (!chk->finished())
        return G_SOURCE_CONTINUE;
    chk->end_source = 0;
    // Read before join(), which clears the cancel request.
    const bool cancelled = chk->have_to_stop();
    const int rc = chk->join();
    std::string text;
    if (rc == 0) {
        // Named by the list, in a folder of the user's: any bytes at all.
        gchar* path = g_filename_display_name(chk->get_file_path().c_str());
        text = std::string("Download finished.\n") + path + "\nis ready.\n";
        g_free(path);
    } else if (cancelled) {
        text = "Download cancelled.\n";
    } else {
        text = "Download failed.\n" + chk->failure() + "\n";
    }
    // When the window was destroyed meanwhile, labelE is null and the result is not shown.
    if (chk->cb_data->labelE) {
        gtk_label_set_text(GTK_LABEL(chk->cb_data->labelE), text.c_str());
        gtk_widget_hide(chk->cb_data->box);
        gtk_widget_show(chk->cb_data->labelE);
    }
    return G_SOURCE_REMOVE;
}
