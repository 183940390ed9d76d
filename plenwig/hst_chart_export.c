/* Pictures of a chart (pixbuf, PNG, JPEG, PDF, SVG, PostScript), its curves
 * as text, and the dialogs that save them. Every picture is drawn anew by
 * the one drawing pipeline; files are opened only once there is something
 * to write, so a failure never leaves a file truncated. */
#include <stdio.h>
#include <string.h>

#include <cairo-pdf.h>
#include <cairo-ps.h>
#include <cairo-svg.h>

#include "hst_chart_private.h"
#include "hst_function2d.h"

/* Appends each chunk that cairo hands over to the GString given as closure and always reports
   success, so a stream surface's output builds up in memory in the order cairo writes it. */
cairo_status_t _hst_img_to_gstring(void* closure, const unsigned char* data, unsigned int length)
{
    g_string_append_len((GString*)closure, (const gchar*)data, (gssize)length);
    return CAIRO_STATUS_SUCCESS;
}

/* ---- raster ---- */

static guint8 unpremultiply(guint32 v, guint32 a)
{
    /* Turns a premultiplied channel back into a straight one, rounding to nearest by adding half
       of a before dividing, and clamping to 255; a fully transparent pixel gives 0. Example: v=64,
       a=128 gives (16320+64)/128 = 128. */
    return a == 0 ? 0 : (guint8)MIN(255u, (v * 255u + a / 2) / a);
}

/* Copies the chart's canvas surface into a new RGBA pixbuf that the caller must unref. Returns
   NULL when the canvas has no surface. */
GdkPixbuf* _hst_get_pixbuf(HstChart1D* h)
{
    g_return_val_if_fail(HST_IS_CHART1D(h), NULL);
    /* Redraws first, so the pixels copied below show the chart as it is now. */
    chart1d_draw_canvas(h, NULL);
    HstCanvas* c = h->cnvs;
    /* Held for the whole copy, so the surface, its size and its pixels stay the same while they
       are read. */
    g_rec_mutex_lock(&c->mutex);
    GdkPixbuf* pb = NULL;
    if (c->surface) {
        /* Cairo requires a flush before its pixel data is read directly; otherwise pending drawing
           may not be in the buffer yet. */
        cairo_surface_flush(c->surface);
        const int w = cairo_image_surface_get_width(c->surface);
        const int ht = cairo_image_surface_get_height(c->surface);
        const int sstride = cairo_image_surface_get_stride(c->surface);
        const unsigned char* src = cairo_image_surface_get_data(c->surface);
        pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, ht);
        const int dstride = gdk_pixbuf_get_rowstride(pb);
        guchar* dst = gdk_pixbuf_get_pixels(pb);
        for (int y = 0; y < ht; y++) {
            /* Rows are reached through each side's own stride, because both cairo and gdk-pixbuf
               may pad a row beyond 4*w bytes. */
            const guint32* s = (const guint32*)(src + (gsize)y * sstride);
            guchar* d = dst + (gsize)y * dstride;
            for (int x = 0; x < w; x++) {
                /* The word is read whole, with alpha in its top byte and red, green and blue below
                   it. This makes the shifts right on either byte order, while the pixbuf takes the
                   bytes R, G, B, A. */
                const guint32 p = s[x];
                const guint32 a = p >> 24;
                d[4 * x + 0] = unpremultiply((p >> 16) & 0xff, a);
                d[4 * x + 1] = unpremultiply((p >> 8) & 0xff, a);
                d[4 * x + 2] = unpremultiply(p & 0xff, a);
                d[4 * x + 3] = (guchar)a;
            }
        }
    }
    g_rec_mutex_unlock(&c->mutex);
    return pb;
}

/* Returns a new GString, which the caller frees. It is left empty when the canvas has no surface
   or the PNG could not be written, and hst_chart1d_print treats an empty result as a failure. */
GString* _hst_get_png(HstChart1D* h)
{
    g_return_val_if_fail(HST_IS_CHART1D(h), NULL);
    GString* s = g_string_new(NULL);
    chart1d_draw_canvas(h, NULL);
    g_rec_mutex_lock(&h->cnvs->mutex);
    /* A failed write drops any bytes already appended, so the caller never gets part of a PNG. */
    if (h->cnvs->surface &&
        cairo_surface_write_to_png_stream(h->cnvs->surface, _hst_img_to_gstring, s) != CAIRO_STATUS_SUCCESS)
        g_string_truncate(s, 0);
    g_rec_mutex_unlock(&h->cnvs->mutex);
    return s;
}

/* JPEG goes through the pixbuf because cairo has no JPEG writer. A missing pixbuf or a failed
   encoding gives an empty string, and the encoder's error is printed to stdout. */
GString* _hst_get_jpeg(HstChart1D* h)
{
    g_return_val_if_fail(HST_IS_CHART1D(h), NULL);
    GString* s = g_string_new(NULL);
    GdkPixbuf* pb = _hst_get_pixbuf(h);
    if (!pb)
        return s;
    gchar* buf = NULL;
    gsize len = 0;
    GError* err = NULL;
    if (gdk_pixbuf_save_to_buffer(pb, &buf, &len, "jpeg", &err, NULL)) {
        g_string_append_len(s, buf, (gssize)len);
    } else {
        printf("Error creating jpeg: %s\n", err ? err->message : "unknown error");
        g_clear_error(&err);
    }
    /* g_free accepts the NULL left by a failed save. */
    g_free(buf);
    g_object_unref(pb);
    return s;
}

/* ---- vector ---- */

typedef cairo_surface_t* (*VectorSurfaceNew)(cairo_write_func_t, void*, double, double);

/* Renders the chart into a vector surface whose write function appends to the returned string. The
   page is the widget's allocation, one unit per pixel: a 400×300 widget gives a 400×300 page. make
   has the signature shared by cairo's three *_create_for_stream constructors. */
static GString* vector_picture(HstChart1D* h, VectorSurfaceNew make)
{
    GString* s = g_string_new(NULL);
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(h), &a);
    if (a.width < 2 || a.height < 2)
        return s; /* never given a size: nothing sensible to draw */
    cairo_surface_t* surface = make(_hst_img_to_gstring, s, a.width, a.height);
    cairo_t* cr = cairo_create(surface);
    chart1d_draw_canvas(h, cr);
    cairo_destroy(cr);
    /* Finishing pushes all remaining output through _hst_img_to_gstring; only after this is the
       string complete and the surface's final status known. */
    cairo_surface_finish(surface);
    /* The status is read before the surface is destroyed, since it cannot be asked afterwards. */
    const cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
        g_string_truncate(s, 0);
    return s;
}

GString* _hst_get_pdf(HstChart1D* h)
{
    g_return_val_if_fail(HST_IS_CHART1D(h), NULL);
    return vector_picture(h, cairo_pdf_surface_create_for_stream);
}

GString* _hst_get_svg(HstChart1D* h)
{
    g_return_val_if_fail(HST_IS_CHART1D(h), NULL);
    return vector_picture(h, cairo_svg_surface_create_for_stream);
}

/* PostScript goes through the same vector path as PDF and SVG. */
GString* _hst_get_eps(HstChart1D* h)
{
    g_return_val_if_fail(HST_IS_CHART1D(h), NULL);
    return vector_picture(h, cairo_ps_surface_create_for_stream);
}

/* ---- files ---- */

typedef enum { WRITE_OK = 0, WRITE_CANNOT_OPEN = -1, WRITE_FAILED = -2 } WriteResult;

/* Writes the bytes whole, or not at all: they go to a new file beside the
 * target, which replaces it only once all of them are written, so that a
 * write that fails part-way (a full disk, a file-size limit) leaves an
 * existing file as it was and no part of a new one. Called only with
 * something to write, so that no failure upstream touches the file. */
static WriteResult write_file(const char* name, const GString* data)
{
    /* data->len is passed rather than relying on a terminating NUL, so picture bytes that contain
       zeros are written whole. */
    GError* error = NULL;
    if (g_file_set_contents(name, data->str, (gssize)data->len, &error))
        return WRITE_OK;
    /* What stopped the bytes on their way rather than the file's making. */
    const gboolean written_part = error->domain == G_FILE_ERROR &&
                                  (error->code == G_FILE_ERROR_NOSPC || error->code == G_FILE_ERROR_IO ||
                                   error->code == G_FILE_ERROR_FAILED);
    g_error_free(error);
    /* Example: a full disk (NOSPC) gives WRITE_FAILED, while a denied permission or a missing
       directory falls into WRITE_CANNOT_OPEN. */
    return written_part ? WRITE_FAILED : WRITE_CANNOT_OPEN;
}

/* Maps each format name to the function that renders it; every producer returns a new GString that
   the caller frees. */
static const struct {
    const char* name;
    HstPictureProducer produce;
} picture_formats[] = {
    {"png", _hst_get_png}, {"jpeg", _hst_get_jpeg}, {"pdf", _hst_get_pdf},
    {"svg", _hst_get_svg}, {"eps", _hst_get_eps},
};

/* Exact, case-sensitive match, so "PNG" is not found. A NULL or unknown name gives NULL. */
HstPictureProducer _hst_picture_producer(const char* name)
{
    for (size_t i = 0; name && i < G_N_ELEMENTS(picture_formats); i++)
        if (strcmp(name, picture_formats[i].name) == 0)
            return picture_formats[i].produce;
    return NULL;
}

/* Returns 0 when the file is written and -1 otherwise, with the reason printed to stdout; prop is
   the format name looked up in picture_formats. */
int hst_chart1d_print(HstChart1D* h, const char* fname, const char* prop)
{
    g_return_val_if_fail(h!=NULL, -1);
    g_return_val_if_fail(HST_IS_CHART1D(h), -1);
    g_return_val_if_fail(fname != NULL, -1);
    /* The picture is made before the file is touched, so that a format we
     * do not know or a failed rendering leaves any existing file alone. */
    HstPictureProducer produce = _hst_picture_producer(prop);
    GString* pic = produce ? produce(h) : NULL;
    int rc = -1;
    /* An empty picture counts as a failure too. This happens when there is no canvas surface, the
       widget is under 2×2, or rendering failed, and it gets the same message even when the format
       itself is valid. */
    if (!pic || pic->len == 0) {
        printf("Error. Very likely invalid picture format: %s\n", prop ? prop : "(null)");
    } else {
        switch (write_file(fname, pic)) {
        case WRITE_OK: rc = 0; break;
        case WRITE_CANNOT_OPEN: printf("Cannot open %s for writing\n", fname); break;
        case WRITE_FAILED: printf("Cannot write %s\n", fname); break;
        }
    }
    if (pic)
        g_string_free(pic, TRUE);
    return rc;
}

/* ---- file names ---- */

int _hst_image_suffix_question(const char* name, const char* type)
{
    /* Returns 0 when the suffix fits, 1 when the name has no dot, and 2 when there is another
       suffix. The match is a substring test on the lowercased text after the last dot: "a.PNG"
       passes for "png", and "x.jpg" passes for "jpeg" because "jpg" is accepted whatever the type. */
    g_return_val_if_fail(name != NULL && type != NULL, 1);
    const char* dot = strrchr(name, '.');
    if (!dot)
        return 1;
    gchar* suffix = g_ascii_strdown(dot + 1, -1);
    const gboolean ok = strstr(suffix, type) != NULL || strstr(suffix, "jpg") != NULL;
    g_free(suffix);
    return ok ? 0 : 2;
}

gchar* _hst_image_add_suffix(const char* name, const char* type)
{
    g_return_val_if_fail(name != NULL && type != NULL, NULL);
    /* "jpeg" gets ".jpg"; any other type is appended as it is, so "plot" with "pdf" gives
       "plot.pdf". The caller frees the result. */
    if (strstr(type, "jpeg"))
        return g_strconcat(name, ".jpg", NULL);
    return g_strconcat(name, ".", type, NULL);
}

/* ---- text ---- */

GString* _hst_chart_text(HstChart1D* chart)
{
    g_return_val_if_fail(HST_IS_CHART1D(chart), NULL);
    /* A chart with a 2D function prints that function alone; otherwise its curves are printed as a
       list. The result may be NULL or empty, and _hst_chart1d_save_text handles both. */
    if (HST_IS_FUNCTION2D(chart->func))
        return hst_function_print(chart->func);
    return hst_function_print_list(chart->curves);
}

int _hst_chart1d_save_text(HstChart1D* chart, const char* fname)
{
    g_return_val_if_fail(HST_IS_CHART1D(chart), -1);
    g_return_val_if_fail(fname != NULL, -1);
    GString* text = _hst_chart_text(chart);
    if (!text || text->len == 0) {
        /* Curves of different binnings have no common text form. */
        g_warning("No text form of the chart to write to %s", fname);
        if (text)
            g_string_free(text, TRUE);
        return -1;
    }
    /* The text is written through the same all-or-nothing path as pictures; the return value is 0
       only for WRITE_OK. */
    const WriteResult rc = write_file(fname, text);
    g_string_free(text, TRUE);
    if (rc == WRITE_CANNOT_OPEN)
        g_warning("Could not open output file %s\n", fname);
    else if (rc == WRITE_FAILED)
        g_warning("Could not write output file %s", fname);
    return rc == WRITE_OK ? 0 : -1;
}

/* ---- dialogs ---- */

static void on_browse_image(GtkButton* button, GtkEntry* entry)
{
    (void)button;
    /* A NULL-terminated list handed to _hst_choose_file, with "histogram.png" as the suggested
       name. */
    static const char* filters[] = {"PNG files|*.png", "JPEG Files|*.jpg", "JPEG Files|*.jpeg", "PDF Files|*.pdf",
                                    "PS Files|*.eps",  "SVG Files|*.svg",  "All|*",           NULL};
    gchar* name = _hst_choose_file("Open file", "histogram.png", filters);
    gtk_entry_set_text(entry, name);
    g_free(name);
}

static void on_browse_text(GtkButton* button, GtkEntry* entry)
{
    (void)button;
    static const char* filters[] = {"*.txt", "*.*", NULL};
    gchar* name = _hst_choose_file("Output text file", "data.txt", filters);
    gtk_entry_set_text(entry, name);
    g_free(name);
}

/* The common frame of the two dialogs: a file name entry with its browse
 * button in a vertical box. */
static GtkWidget* save_dialog(const char* title, GCallback browse, GtkWidget** entry, GtkWidget** vbox)
{
    /* The dialog has no parent. OK answers GTK_RESPONSE_ACCEPT, which is the only answer the
       callers act on; Cancel answers REJECT. */
    GtkWidget* dlg = gtk_dialog_new_with_buttons(title, NULL, GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT,
                                                 GTK_STOCK_OK, GTK_RESPONSE_ACCEPT, GTK_STOCK_CANCEL,
                                                 GTK_RESPONSE_REJECT, NULL);
    gtk_window_set_type_hint(GTK_WINDOW(dlg), GDK_WINDOW_TYPE_HINT_DIALOG);
    *vbox = gtk_vbox_new(FALSE, 4);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dlg))), *vbox, TRUE, TRUE, 0);
    GtkWidget* label = gtk_label_new("File name");
    gtk_misc_set_alignment(GTK_MISC(label), 0.0f, 0.5f);
    gtk_box_pack_start(GTK_BOX(*vbox), label, FALSE, FALSE, 0);
    GtkWidget* row = gtk_hbox_new(FALSE, 0);
    *entry = gtk_entry_new();
    gtk_box_pack_start(GTK_BOX(row), *entry, TRUE, TRUE, 0);
    GtkWidget* button = gtk_button_new_from_stock(GTK_STOCK_OPEN);
    /* The entry is the callback's user data, so the browse handler writes the chosen name straight
       into it. */
    g_signal_connect(button, "clicked", browse, *entry);
    gtk_box_pack_start(GTK_BOX(row), button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(*vbox), row, FALSE, FALSE, 0);
    /* The entry and the box are returned through the out-parameters, so callers can read the name
       and pack more widgets, such as the format combo. */
    return dlg;
}

static void finish_dialog(GtkWidget* dlg)
{
    gtk_widget_hide(dlg);
    gtk_widget_destroy(dlg);
}

void _hst_chart1d_image_dialog(HstChart1D* chart)
{
    GtkWidget *entry, *vbox;
    GtkWidget* dlg = save_dialog("Save Histogram image", G_CALLBACK(on_browse_image), &entry, &vbox);
    GtkWidget* combo = gtk_combo_box_new_text();
    /* Each entry's text is passed unchanged to hst_chart1d_print as the format, so each must be a
       name in picture_formats. */
    static const char* const types[] = {"png", "jpeg", "pdf", "svg", "eps"};
    for (size_t i = 0; i < G_N_ELEMENTS(types); i++)
        gtk_combo_box_append_text(GTK_COMBO_BOX(combo), types[i]);
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
    gtk_box_pack_start(GTK_BOX(vbox), combo, FALSE, FALSE, 0);
    gtk_widget_show_all(dlg);

    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        /* Copied because the entry owns its text, and name may be replaced by a suffixed version
           and freed below. */
        gchar* name = g_strdup(gtk_entry_get_text(GTK_ENTRY(entry)));
        /* The combo returns a new string, freed below; with nothing selected, png is used. */
        gchar* type = gtk_combo_box_get_active_text(GTK_COMBO_BOX(combo));
        if (!type)
            type = g_strdup("png");
        /* Starts as REJECT, so a fitting suffix (case 0) keeps the name exactly as typed. */
        gint answer = GTK_RESPONSE_REJECT;
        switch (_hst_image_suffix_question(name, type)) {
        case 1:
            answer = ask_a_yes_no_question("No file suffix",
                                           "The file does not have a suffix.\nDo you want me to add the right one ?");
            break;
        case 2:
            answer = ask_a_yes_no_question(
                "No or wrong file suffix",
                "The file does not have or have the wrong\nsuffix. Do you want me to add the right one ?");
            break;
        default:
            break;
        }
        /* Example: "plot" with type "pdf" gives case 1, and a yes turns the name into "plot.pdf". */
        if (answer == GTK_RESPONSE_ACCEPT) {
            gchar* full = _hst_image_add_suffix(name, type);
            g_free(name);
            name = full;
        }
        /* The result is not checked here; a failure is only printed. */
        hst_chart1d_print(chart, name, type);
        g_free(type);
        g_free(name);
    }
    finish_dialog(dlg);
}

void _hst_chart1d_text_dialog(HstChart1D* chart)
{
    GtkWidget *entry, *vbox;
    GtkWidget* dlg = save_dialog("Save Histogram as text", G_CALLBACK(on_browse_text), &entry, &vbox);
    gtk_widget_show_all(dlg);
    /* The entry's text is used while the dialog still exists, before finish_dialog destroys it. */
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT)
        _hst_chart1d_save_text(chart, gtk_entry_get_text(GTK_ENTRY(entry)));
    finish_dialog(dlg);
}
