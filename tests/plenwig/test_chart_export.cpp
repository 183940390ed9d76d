// Chart pictures and text: real pixels of the raster pictures, vector files
// checked by outside tools, and files that a failure must leave alone.
#include <string>

#include "WidgetTest.h"
#include "common/FileSizeLimit.h"

namespace {

// The size show() gives the chart in SetUp; picture() fails any raster export of another size, and
// the corner check in FilledHistogramAsPng reads pixel (kWidth - 1, kHeight - 1).
constexpr int kWidth = 300;
constexpr int kHeight = 200;

// std::string::compare with a length past the end of s compares only the part that exists, so a
// shorter s gives false instead of throwing; position 0 is always in range.
bool starts_with(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// ASSERT_TRUE in a void helper returns only from this helper, so a failed write marks the test
// failed but the caller keeps running.
void write_file(const std::string& path, const std::string& text)
{
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr));
}

} // namespace

// Fixture giving every test a shown 1D chart of a flat histogram: ten bins over 0..10, each
// holding 5, drawn as filled red bars on white at 300x200.
class ExportTest : public WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        // When the base fixture has skipped the test, chart_ stays null and none of the setup
        // below may run.
        if (IsSkipped())
            return;
        HstHistogram* h = hst_histogram_new(10, 0.0, 10.0, nullptr);
        for (int i = 0; i < 10; i++)
            hst_histogram_set_bin_content(h, i, 5.0);
        GtkWidget* w = hst_chart1d_new(HST_FUNCTION(h));
        // The fixture's own reference is dropped at once, so the histogram lives on only through
        // the chart.
        g_object_unref(h);
        chart_ = HST_CHART1D(w);
        // Filled bars make the whole area under each bin the curve colour, which lets the raster
        // tests sample one pixel inside a bar.
        hst_chart1d_filled(chart_, TRUE);
        hst_chart1d_set_colors(chart_, "background", "white", "curve", "red", nullptr);
        // The raster pictures and the canvas used by color_at need a size; the unshown chart in
        // FailedPrintsLeaveFilesAlone has none and cannot print.
        show(w, kWidth, kHeight);
    }

    // A picture property, decoded; NULL when it is no picture of the
    // chart's size.
    GdkPixbuf* picture(const char* prop)
    {
        GString* bytes = nullptr;
        g_object_get(chart_, prop, &bytes, nullptr);
        // The GString from g_object_get belongs to the caller and is freed here whether or not
        // decoding worked, so only the pixbuf goes back to the caller.
        GdkPixbuf* pb = decode(bytes);
        if (bytes)
            g_string_free(bytes, TRUE);
        // A picture of the wrong size is a test failure and is dropped, so callers see null and
        // stop at their ASSERT_NE.
        if (pb && (gdk_pixbuf_get_width(pb) != kWidth || gdk_pixbuf_get_height(pb) != kHeight)) {
            ADD_FAILURE() << prop << " is " << gdk_pixbuf_get_width(pb) << "x" << gdk_pixbuf_get_height(pb);
            g_clear_object(&pb);
        }
        return pb;
    }

    // The colour at a data point of the last draw.
    Rgb color_at(GdkPixbuf* pb, double x, double y)
    {
        HstPoint p;
        // Maps data coordinates through the chart's canvas to pixels and truncates to int; x 4.5
        // is the middle of bin 4, which spans 4..5, so it lands away from the bar edges.
        canvas_transform(chart_->cnvs, x, y, &p);
        return pixel(pb, static_cast<int>(p.x), static_cast<int>(p.y));
    }

    HstChart1D* chart_ = nullptr;
};

TEST_F(ExportTest, FilledHistogramAsPng)
{
    const std::string path = temp_path("chart.png");
    // Two outputs are checked: the file written by print must carry the PNG signature, and the
    // "png" property is decoded for its pixels.
    ASSERT_EQ(0, hst_chart1d_print(chart_, path.c_str(), "png"));
    EXPECT_TRUE(starts_with(read_file(path), "\x89PNG\r\n\x1a\n"));
    GdkPixbuf* pb = picture("png");
    ASSERT_NE(nullptr, pb);
    // Inside a bar, away from its edges: the curve colour.
    EXPECT_EQ((Rgb{255, 0, 0}), color_at(pb, 4.5, 2.5));
    // Above the bars and in a corner: the background.
    EXPECT_EQ((Rgb{255, 255, 255}), color_at(pb, 4.5, 5.4));
    // The last pixel of the last row, indices 0..kWidth-1 and 0..kHeight-1.
    EXPECT_EQ((Rgb{255, 255, 255}), pixel(pb, kWidth - 1, kHeight - 1));
    g_object_unref(pb);
}

TEST_F(ExportTest, PixbufAndJpegHaveTheChartsSize)
{
    GdkPixbuf* pb = nullptr;
    // The "pixmap" property hands back a pixbuf rather than encoded bytes, so no decoding is
    // needed, and the test releases it itself.
    g_object_get(chart_, "pixmap", &pb, nullptr);
    ASSERT_NE(nullptr, pb);
    EXPECT_EQ(kWidth, gdk_pixbuf_get_width(pb));
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pb));
    EXPECT_EQ((Rgb{255, 255, 255}), pixel(pb, 0, kHeight - 1));
    g_object_unref(pb);

    GdkPixbuf* decoded = picture("jpeg");
    ASSERT_NE(nullptr, decoded);
    // JPEG is lossy, so the bar colour is only required to be mostly red (red above 200, green
    // below 60) instead of exactly 255, 0, 0.
    const Rgb inside = color_at(decoded, 4.5, 2.5);
    EXPECT_GT(inside[0], 200);
    EXPECT_LT(inside[1], 60);
    g_object_unref(decoded);
}

TEST_F(ExportTest, VectorFilesAreValidDocuments)
{
    const std::string pdf = temp_path("chart.pdf");
    const std::string svg = temp_path("chart.svg");
    const std::string eps = temp_path("chart.eps");
    ASSERT_EQ(0, hst_chart1d_print(chart_, pdf.c_str(), "pdf"));
    ASSERT_EQ(0, hst_chart1d_print(chart_, svg.c_str(), "svg"));
    ASSERT_EQ(0, hst_chart1d_print(chart_, eps.c_str(), "eps"));

    std::string out;
    EXPECT_TRUE(starts_with(read_file(pdf), "%PDF-"));
    // pdfinfo must exit 0, and its report must show a single page of 300 x 200 points, the chart's
    // pixel size; G_REGEX_MULTILINE lets ^ and $ match each report line.
    ASSERT_EQ(0, run_command("pdfinfo " + pdf, &out)) << out;
    EXPECT_TRUE(g_regex_match_simple("^Pages: +1$", out.c_str(), G_REGEX_MULTILINE, GRegexMatchFlags(0))) << out;
    EXPECT_TRUE(g_regex_match_simple("^Page size: +300 x 200 pts", out.c_str(), G_REGEX_MULTILINE,
                                     GRegexMatchFlags(0)))
        << out;

    // xmllint --noout only checks that the SVG parses as XML; the find below then requires an svg
    // element in it.
    EXPECT_EQ(0, run_command("xmllint --noout " + svg, &out)) << out;
    EXPECT_NE(std::string::npos, read_file(svg).find("<svg")) << out;

    // Plain PostScript: no EPSF declaration.
    const std::string ps = read_file(eps);
    // The eps format must produce PostScript 3.0 whose first 200 bytes carry no EPSF declaration.
    EXPECT_TRUE(starts_with(ps, "%!PS-Adobe-3.0\n")) << ps.substr(0, 40);
    EXPECT_EQ(std::string::npos, ps.substr(0, 200).find("EPSF"));
    // Ghostscript runs the whole file on the nullpage device, which draws nothing, so the check is
    // only that the program executes without error; -dSAFER restricts file access during the run.
    EXPECT_EQ(0, run_command("gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=nullpage " + eps, &out)) << out;
}

TEST_F(ExportTest, FailedPrintsLeaveFilesAlone)
{
    const std::string keep = temp_path("keep.png");
    write_file(keep, "keep");
    // The refused prints report on stdout, so it is captured here to check their messages after
    // all the failing calls.
    testing::internal::CaptureStdout();
    // Each name here must be refused with -1, and none of them may open or truncate keep.
    for (const char* format : {"gif", "func", "pixmap", "xtitle"})
        EXPECT_EQ(-1, hst_chart1d_print(chart_, keep.c_str(), format)) << format;
    EXPECT_EQ(-1, hst_chart1d_print(chart_, keep.c_str(), nullptr));
    // Still the four bytes written above, after five refused prints into the same path.
    EXPECT_EQ("keep", read_file(keep));
    const std::string missing = temp_path("out.x");
    // A refused format must not create a file that did not exist before.
    EXPECT_EQ(-1, hst_chart1d_print(chart_, missing.c_str(), "gif"));
    EXPECT_FALSE(g_file_test(missing.c_str(), G_FILE_TEST_EXISTS));
    // A folder, or a file in a folder that does not exist.
    EXPECT_EQ(-1, hst_chart1d_print(chart_, g_get_home_dir(), "png"));
    EXPECT_EQ(-1, hst_chart1d_print(chart_, temp_path("no/such/dir.png").c_str(), "png"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Error. Very likely invalid picture format: gif"));
    EXPECT_NE(std::string::npos, out.find("Cannot open"));

    // A null chart fails the h!=NULL check: a logged warning, counted by consume, not a line on
    // stdout.
    EXPECT_EQ(-1, hst_chart1d_print(nullptr, keep.c_str(), "png"));
    EXPECT_EQ(1, consume("h!=NULL"));

    // A chart never given a size has no raster picture yet.
    HstHistogram* h = hst_histogram_new(3, 0, 3, nullptr);
    // g_object_ref_sink takes over the new widget's floating reference, so the test owns it;
    // gtk_widget_destroy followed by g_object_unref releases it at the end.
    GtkWidget* unshown = g_object_ref_sink(hst_chart1d_new(HST_FUNCTION(h)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, hst_chart1d_print(HST_CHART1D(unshown), keep.c_str(), "png"));
    EXPECT_EQ(-1, hst_chart1d_print(HST_CHART1D(unshown), keep.c_str(), "pdf"));
    // The captured messages are discarded; only the return values and the untouched keep file are
    // checked.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ("keep", read_file(keep));
    gtk_widget_destroy(unshown);
    g_object_unref(unshown);
    g_object_unref(h);
}

TEST_F(ExportTest, AWriteCutShortLeavesTheOldFile)
{
    // A folder of its own: nothing of the new files may stay in it either.
    const std::string dir = temp_path("cut-short");
    ASSERT_EQ(0, g_mkdir_with_parents(dir.c_str(), 0700));
    const std::string png = dir + "/chart.png";
    const std::string txt = dir + "/data.txt";
    write_file(png, "keep");
    write_file(txt, "keep");
    {
        // The limit exists only inside this block, so the reads and the folder listing below run
        // without it; 16 bytes is less than either output.
        FileSizeLimit limit(16);
        EXPECT_EQ(-1, hst_chart1d_print(chart_, png.c_str(), "png"));
        EXPECT_EQ(-1, _hst_chart1d_save_text(chart_, txt.c_str()));
    }
    // One "Could not write output file" warning in all is expected from the two cut-short writes.
    EXPECT_EQ(1, consume("Could not write output file"));
    EXPECT_EQ("keep", read_file(png));
    EXPECT_EQ("keep", read_file(txt));
    GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, d);
    int entries = 0;
    while (g_dir_read_name(d))
        entries++;
    g_dir_close(d);
    // Only the two files written above may remain; any file left by the failed writes would raise
    // the count.
    EXPECT_EQ(2, entries);
}

TEST_F(ExportTest, TextOfTheCurves)
{
    const std::string path = temp_path("data.txt");
    ASSERT_EQ(0, _hst_chart1d_save_text(chart_, path.c_str()));
    // The header line holds the bin count and range in %f form, a tab, then the bracketed labels.
    EXPECT_TRUE(starts_with(read_file(path), "1D 10 0.000000 10.000000\t[nbin xmin xmax]\n")) << read_file(path);

    // Curves of different bin counts have no text: the old file stays.
    write_file(path, "keep");
    // 7 bins against the chart's 10: the curves no longer share one grid, so the chart has no text
    // form.
    HstHistogram* other = hst_histogram_new(7, 0, 7, nullptr);
    hst_chart1d_add_curve(chart_, HST_FUNCTION(other));
    g_object_unref(other);
    EXPECT_EQ(-1, _hst_chart1d_save_text(chart_, path.c_str()));
    EXPECT_EQ(1, consume("No text form of the chart"));
    EXPECT_EQ("keep", read_file(path));

    // A file that cannot be opened is a warning, not the end of the process.
    hst_chart1d_remove_curves(chart_);
    HstHistogram2D* h2 = hst_histogram2d_new(2, 0, 2, 2, 0, 2, nullptr);
    hst_chart1d_add_curve(chart_, HST_FUNCTION(h2));
    g_object_unref(h2);
    // Opening the home folder as a file fails; the save returns -1 with one warning, and the test
    // keeps running.
    EXPECT_EQ(-1, _hst_chart1d_save_text(chart_, g_get_home_dir()));
    EXPECT_EQ(1, consume("Could not open output file"));
    // A 2D histogram on its own does have a text form, starting with "2D" and its first bin count.
    ASSERT_EQ(0, _hst_chart1d_save_text(chart_, path.c_str()));
    EXPECT_TRUE(starts_with(read_file(path), "2D 2 ")) << read_file(path);
}

TEST_F(ExportTest, ImageFileSuffixRule)
{
    struct Case {
        const char* name;
        const char* type;
        int question;
        const char* with_suffix;
    };
    const Case cases[] = {
        {"plot.JPG", "jpeg", 0, nullptr},
        {"plot", "jpeg", 1, "plot.jpg"},
        {"plot.png", "pdf", 2, "plot.png.pdf"},
        {"plot.jpg", "png", 0, nullptr},
        {"plot.svg", "svg", 0, nullptr},
        {"my.dir/plot", "eps", 2, "my.dir/plot.eps"},
    };
    for (const Case& k : cases) {
        // Every case checks the question code; only cases with an expected name also check
        // _hst_image_add_suffix, whose result is freed with g_free. From the table: "plot" with
        // jpeg gives 1 and becomes plot.jpg, while "plot.png" with pdf gives 2 and gets .pdf
        // appended rather than swapped in.
        EXPECT_EQ(k.question, _hst_image_suffix_question(k.name, k.type)) << k.name << " " << k.type;
        if (k.with_suffix) {
            gchar* full = _hst_image_add_suffix(k.name, k.type);
            EXPECT_STREQ(k.with_suffix, full);
            g_free(full);
        }
    }
}
