// Sampled function base, statistics accumulator, point graph and axis ticks.
#include <cfloat>
#include <cmath>

#include "PlenwigTest.h"

namespace {

// Callback for hst_function_new; at integer x its values are exact, which lets the sampling test
// compare with EXPECT_DOUBLE_EQ.
double square(double x)
{
    return x * x;
}

// Goes through g_object_new with no properties, so every field holds its property default instead
// of what hst_function_new sets.
HstFunction* plain_new()
{
    return HST_FUNCTION(g_object_new(HST_TYPE_FUNCTION, nullptr));
}

} // namespace

using FunctionTest = PlenwigTest;

TEST_F(FunctionTest, FreshObjectHasOneBinAndRefusesSamplingWithoutStep)
{
    HstFunction* f = plain_new();
    EXPECT_EQ(1, f->nbin);
    EXPECT_EQ(0.0, f->xmin);
    EXPECT_EQ(1.0, f->xmax);
    EXPECT_EQ(0.0, f->step);
    EXPECT_EQ(nullptr, f->name);

    Tuple t;
    // With step 0 sampling is refused: the tuple stays empty (n 0, P null) and one "step != 0"
    // warning is logged.
    hst_function_get_array(f, &t.t, 0.0, 1.0);
    EXPECT_EQ(0, t.t.n);
    EXPECT_EQ(nullptr, t.t.P);
    EXPECT_EQ(1, consume("step != 0"));
    g_object_unref(f);
}

TEST_F(FunctionTest, FindBinTruncatesTowardZero)
{
    HstFunction* f = hst_function_new(10, 0.0, 10.0, nullptr);
    // Bins come from truncation toward zero, not floor: -0.5 gives bin 0 while -1.0 gives -1, and
    // x equal to xmax gives 10, one past the last bin.
    EXPECT_EQ(0, hst_function_find_bin(f, -0.5));
    EXPECT_EQ(-1, hst_function_find_bin(f, -1.0));
    EXPECT_EQ(10, hst_function_find_bin(f, 10.0));
    EXPECT_EQ(9, hst_function_find_bin(f, 9.999));
    // NaN gives -1, and values far past either end clamp to -1 or 10.
    EXPECT_EQ(-1, hst_function_find_bin(f, NAN));
    EXPECT_EQ(10, hst_function_find_bin(f, 1e300));
    EXPECT_EQ(-1, hst_function_find_bin(f, -1e300));
    // With step 1 the centre of bin i is xmin + (i + 0.5) * step: bin 2 gives 2.5, bin -1 gives
    // -0.5.
    EXPECT_DOUBLE_EQ(2.5, hst_function_bin_center(f, 2));
    EXPECT_DOUBLE_EQ(-0.5, hst_function_bin_center(f, -1));
    g_object_unref(f);
}

TEST_F(FunctionTest, RangePropertiesSignalAndXstepDoesNot)
{
    HstFunction* f = hst_function_new(10, 0.0, 10.0, nullptr);
    SignalCounter range(f, "range-changed");

    // xstep 3 over 0..10 gives 3 bins, and xmax is pulled in to 0 + 3 * 3 = 9 so they fit exactly;
    // this change emits no range-changed signal.
    g_object_set(f, "xstep", 3.0, nullptr);
    EXPECT_EQ(3, hst_function_get_npts(f));
    EXPECT_DOUBLE_EQ(9.0, hst_function_get_xmax(f));
    EXPECT_DOUBLE_EQ(3.0, hst_function_get_step(f));
    EXPECT_EQ(0, range.count);

    // nx 9 over 0..9 gives step 1 and the first signal.
    g_object_set(f, "nx", 9, nullptr);
    EXPECT_EQ(1, range.count);
    EXPECT_DOUBLE_EQ(1.0, hst_function_get_step(f));
    // xmin -9 and then xmax 0 signal once each; after both, 9 bins over -9..0 give step 1 again.
    g_object_set(f, "xmin", -9.0, nullptr);
    EXPECT_EQ(2, range.count);
    g_object_set(f, "xmax", 0.0, nullptr);
    EXPECT_EQ(3, range.count);
    EXPECT_DOUBLE_EQ(-9.0, hst_function_get_xmin(f));
    EXPECT_DOUBLE_EQ(1.0, hst_function_get_step(f));
    g_object_unref(f);
}

TEST_F(FunctionTest, XstepThatGivesNoBinCountIsRefused)
{
    HstFunction* f = hst_function_new(10, 0.0, 10.0, nullptr);
    // Step 0, a negative step and 1e-9 (10 / 1e-9 is 1e10 bins) each fall outside 1..999999 bins
    // and leave nbin, xmax and step as they were.
    g_object_set(f, "xstep", 0.0, nullptr);
    EXPECT_EQ(1, consume("xstep gives 1 to 999999 bins"));
    g_object_set(f, "xstep", -1.0, nullptr);
    EXPECT_EQ(1, consume("xstep gives 1 to 999999 bins"));
    g_object_set(f, "xstep", 1e-9, nullptr);
    EXPECT_EQ(1, consume("xstep gives 1 to 999999 bins"));
    EXPECT_EQ(10, f->nbin);
    EXPECT_EQ(10.0, f->xmax);
    EXPECT_EQ(1.0, f->step);

    // Bin counts outside 1 .. 999999 never reach the object.
    g_object_set(f, "nx", 0, nullptr);
    EXPECT_EQ(1, consume("out of range"));
    EXPECT_EQ(10, f->nbin);
    g_object_unref(f);
}

TEST_F(FunctionTest, PropertiesRoundTrip)
{
    HstFunction* f = hst_function_new(4, -2.0, 2.0, square);
    gpointer fn = nullptr;
    gchar* name = nullptr;
    // range starts non-null so the test can see g_object_get overwrite it with null.
    gpointer range = &fn;
    g_object_get(f, "func", &fn, "name", &name, "range", &range, nullptr);
    // func reads back the raw callback pointer given to hst_function_new.
    EXPECT_EQ(reinterpret_cast<gpointer>(square), fn);
    EXPECT_EQ(nullptr, name);
    EXPECT_EQ(nullptr, range);

    hst_function_set_name(f, "curve");
    name = hst_function_get_name(f);
    EXPECT_STREQ("curve", name);
    g_free(name);
    // A null name clears the stored one, and the getter then returns null.
    hst_function_set_name(f, nullptr);
    EXPECT_EQ(nullptr, hst_function_get_name(f));

    EXPECT_EQ(4, hst_function_get_npts(f));
    EXPECT_DOUBLE_EQ(-2.0, hst_function_get_xmin(f));
    EXPECT_DOUBLE_EQ(2.0, hst_function_get_xmax(f));
    EXPECT_DOUBLE_EQ(1.0, hst_function_get_step(f));

    // An empty range at 0 reads back as the bin count.
    g_object_set(f, "nx", 7, "xmin", 0.0, "xmax", 0.0, nullptr);
    EXPECT_DOUBLE_EQ(7.0, hst_function_get_xmax(f));
    EXPECT_EQ(0.0, f->xmax);
    g_object_unref(f);
}

TEST_F(FunctionTest, CallbackIsEvaluatedAndSampledAtTheStep)
{
    HstFunction* f = hst_function_new(10, 0.0, 10.0, square);
    EXPECT_DOUBLE_EQ(9.0, hst_function_eval(f, 3.0));

    Tuple t;
    // Sampling 0..5 at step 1 gives the five points x 0 to 4 with y = x * x; the end 5 itself is
    // not sampled.
    hst_function_get_array(f, &t.t, 0.0, 5.0);
    ASSERT_EQ(5, t.t.n);
    for (int i = 0; i < 5; i++) {
        EXPECT_DOUBLE_EQ(i, t.t.P[i].x);
        EXPECT_DOUBLE_EQ(i * i, t.t.P[i].y);
    }
    hst_function_clear_tuple(&t.t);

    // A reversed request gives nothing; a huge one a bounded, coarser sampling.
    hst_function_get_array(f, &t.t, 5.0, 0.0);
    EXPECT_EQ(0, t.t.n);
    // At step 1 this range would need 1e12 points; the result is capped at 1000000 points from 0
    // to within 1e7 of 1e12, a step near 1e6.
    hst_function_get_array(f, &t.t, 0.0, 1e12);
    ASSERT_EQ(1000000, t.t.n);
    EXPECT_DOUBLE_EQ(0.0, t.t.P[0].x);
    EXPECT_NEAR(1e12, t.t.P[t.t.n - 1].x, 1e7);
    g_object_unref(f);
}

TEST_F(FunctionTest, BadArgumentsWarnAndFallBack)
{
    // nx 0 and a range with equal ends each return null with a warning naming the failed check.
    EXPECT_EQ(nullptr, hst_function_new(0, 0.0, 1.0, nullptr));
    EXPECT_EQ(1, consume("nx>0"));
    EXPECT_EQ(nullptr, hst_function_new(5, 1.0, 1.0, nullptr));
    EXPECT_EQ(1, consume("x_min != x_max"));

    HstStats* notf = hst_stats_new();
    // A stats object cast to a function fails each type check, so each call returns its fallback:
    // 0, -1, G_MAXDOUBLE or null.
    auto* bad = reinterpret_cast<HstFunction*>(notf);
    EXPECT_EQ(0.0, hst_function_eval(bad, 1.0));
    EXPECT_EQ(-1, hst_function_find_bin(bad, 1.0));
    EXPECT_EQ(G_MAXDOUBLE, hst_function_bin_center(bad, 1));
    EXPECT_EQ(nullptr, hst_function_print(bad));
    EXPECT_EQ(nullptr, hst_function_get_name(bad));
    // resize on null fails the same check, which brings the warnings to six: one each for eval,
    // find_bin, bin_center, print, get_name and resize.
    EXPECT_EQ(0, hst_function_resize(nullptr, 1, 1));
    EXPECT_EQ(6, consume("HST_IS_FUNCTION"));
    g_object_unref(notf);
}

TEST_F(FunctionTest, ListTextTitlesUnnamedFunctionsByPosition)
{
    HstFunction* a = hst_function_new(2, 0.0, 2.0, square);
    HstFunction* b = hst_function_new(2, 0.0, 2.0, nullptr);
    GList* l = g_list_append(g_list_append(nullptr, a), b);
    // Two bins over 0..2 sample at the centres 0.5 and 1.5; an unnamed function is titled
    // Function_ plus its index in the list, and one without a callback prints 0.
    EXPECT_EQ("1D 2 0.000000 2.000000\t[nbin xmin xmax]\n"
              "\"X\"\t\"Function_0\"\t\"Function_1\"\n"
              "0.500000\t0.250000\t0.000000\n"
              "1.500000\t2.250000\t0.000000\n",
              take_text(hst_function_print_list(l)));

    hst_function_set_name(b, "flat");
    // Once set, the name replaces the positional title, here in a single-function print.
    EXPECT_EQ("1D 2 0.000000 2.000000\t[nbin xmin xmax]\n"
              "\"X\"\t\"flat\"\n"
              "0.500000\t0.000000\n"
              "1.500000\t0.000000\n",
              take_text(hst_function_print(b)));

    // 20 bins against the others' 2: the list has no common grid, so print_list returns null, as
    // it does for an empty list.
    HstFunction* c = hst_function_new(20, 0.0, 2.0, nullptr);
    l = g_list_append(l, c);
    EXPECT_EQ(nullptr, hst_function_print_list(l));
    EXPECT_EQ(nullptr, hst_function_print_list(nullptr));
    g_list_free(l);
    g_object_unref(a);
    g_object_unref(b);
    g_object_unref(c);
}

TEST_F(FunctionTest, LockIsRecursiveAndTrylockReports)
{
    HstFunction* f = hst_function_new(10, 0.0, 10.0, square);
    // The first lock; the calls below run while it is held.
    hst_function_lock(f);
    // Operations that lock by themselves still work for the holder.
    EXPECT_DOUBLE_EQ(4.0, hst_function_eval(f, 2.0));
    g_object_set(f, "nx", 5, nullptr);
    // trylock by the holder succeeds and adds a second level, so two unlocks are needed before the
    // trylock that follows.
    EXPECT_TRUE(hst_function_trylock(f));
    hst_function_unlock(f);
    hst_function_unlock(f);
    EXPECT_TRUE(hst_function_trylock(f));
    hst_function_unlock(f);
    g_object_unref(f);
}

// ---- statistics ----

using StatsTest = PlenwigTest;

TEST_F(StatsTest, MomentsOfKnownEntries)
{
    HstStats* s = hst_stats_new();
    // The index picks the coordinate, 0 or 1; an empty accumulator reports min G_MAXDOUBLE and max
    // -G_MAXDOUBLE, so the first entry replaces both.
    EXPECT_EQ(G_MAXDOUBLE, hst_stats_get_min(s, 0));
    EXPECT_EQ(-G_MAXDOUBLE, hst_stats_get_max(s, 1));

    // A single entry has no spread, so rms is 0.
    hst_stats_add(s, 1.0, 0.0, 1.0);
    EXPECT_EQ(0.0, hst_stats_get_rms(s, 0));
    // Entries 1 and 3 with weight 1: nc 2, mean 2, rms sqrt((1 + 9) / 2 - 4) = 1; y is always 0,
    // so its stdev and the correlation are 0.
    hst_stats_add(s, 3.0, 0.0, 1.0);
    EXPECT_DOUBLE_EQ(2.0, hst_stats_get_nc(s));
    EXPECT_DOUBLE_EQ(2.0, hst_stats_get_mean(s, 0));
    EXPECT_DOUBLE_EQ(1.0, hst_stats_get_rms(s, 0));
    EXPECT_DOUBLE_EQ(1.0, hst_stats_get_stdev(s, 0));
    EXPECT_EQ(0.0, hst_stats_get_stdev(s, 1));
    EXPECT_EQ(0.0, hst_stats_get_correlation(s));

    double mean = 0, rms = 0, xmin = 0, xmax = 0, nc = 0;
    g_object_get(s, "mean_x", &mean, "rms_x", &rms, "xmin", &xmin, "xmax", &xmax, "nc", &nc, nullptr);
    EXPECT_DOUBLE_EQ(2.0, mean);
    EXPECT_DOUBLE_EQ(1.0, rms);
    EXPECT_EQ(1.0, xmin);
    EXPECT_EQ(3.0, xmax);
    EXPECT_EQ(2.0, nc);

    // A weight that cancels the count leaves no mean.
    hst_stats_add(s, 5.0, 0.0, -2.0);
    EXPECT_EQ(0.0, hst_stats_get_mean(s, 0));

    HstStats* c = hst_stats_new();
    hst_stats_reset(s);
    // y = 2x + 1 exactly, so the correlation is 1 and the mean of y over x 0..4 is (1 + 3 + 5 + 7
    // + 9) / 5 = 5.
    for (int i = 0; i < 5; i++)
        hst_stats_add(s, i, 2 * i + 1, 1.0);
    // Writes the sums of s into c, so the checks that follow read only c.
    hst_stats_copy(s, c);
    EXPECT_NEAR(1.0, hst_stats_get_correlation(c), 1e-12);
    double corr = 0;
    g_object_get(c, "corr", &corr, nullptr);
    EXPECT_NEAR(1.0, corr, 1e-12);
    EXPECT_DOUBLE_EQ(5.0, hst_stats_get_mean(c, 1));
    g_object_unref(c);
    g_object_unref(s);
}

TEST_F(StatsTest, RoundingNeverMakesTheSpreadNegative)
{
    HstStats* s = hst_stats_new();
    const double v = 0.1;
    for (int i = 0; i < 3; i++)
        hst_stats_add(s, v, v, 1.0);
    // The plain formula dips below zero for this stream.
    const double raw = s->s[2] / s->nc - (s->s[0] / s->nc) * (s->s[0] / s->nc);
    ASSERT_LT(raw, 0.0);
    // The getters report 0 for that small negative result, and the correlation stays a number
    // instead of NaN.
    EXPECT_EQ(0.0, hst_stats_get_rms(s, 0));
    EXPECT_EQ(0.0, hst_stats_get_stdev(s, 0));
    EXPECT_FALSE(std::isnan(hst_stats_get_correlation(s)));
    g_object_unref(s);
}

TEST_F(StatsTest, BadArgumentsWarn)
{
    // A null self fails in both add and get_nc: two warnings, with get_nc returning 0.
    hst_stats_add(nullptr, 1.0, 1.0, 1.0);
    EXPECT_EQ(0.0, hst_stats_get_nc(nullptr));
    EXPECT_EQ(2, consume("self != NULL"));
    HstStats* s = hst_stats_new();
    // The index must be 0 or 1; 2 and -1 each give 0 and one warning.
    EXPECT_EQ(0.0, hst_stats_get_mean(s, 2));
    EXPECT_EQ(0.0, hst_stats_get_max(s, -1));
    EXPECT_EQ(2, consume("(w>=0&&w<2)"));
    // Copying into null fails the HST_IS_STATS check on the target.
    hst_stats_copy(s, nullptr);
    EXPECT_EQ(1, consume("HST_IS_STATS"));
    g_object_unref(s);
}

// ---- point graph ----

using GraphTest = PlenwigTest;

TEST_F(GraphTest, InterpolatesAndHoldsTheEnds)
{
    double x[] = {0.0, 1.0, 2.0};
    double y[] = {0.0, 10.0, 20.0};
    // Three points on y = 10x; eval interpolates linearly between them and keeps the end values
    // outside x 0..2.
    HstGraph* g = hst_graph_new(3, x, y);
    x[1] = 99.0; // the graph keeps its own copy
    HstFunction* f = HST_FUNCTION(g);
    EXPECT_DOUBLE_EQ(5.0, hst_function_eval(f, 0.5));
    EXPECT_DOUBLE_EQ(0.0, hst_function_eval(f, -1.0));
    EXPECT_DOUBLE_EQ(20.0, hst_function_eval(f, 5.0));
    EXPECT_DOUBLE_EQ(10.0, hst_function_eval(f, 1.0));
    // xmin and xmax follow the first and last x, ymax the largest y.
    EXPECT_EQ(0.0, f->xmin);
    EXPECT_EQ(2.0, f->xmax);
    EXPECT_EQ(20.0, g->ymax);

    Tuple t;
    // For a graph the requested range plays no part: the tuple is the three stored points
    // themselves.
    hst_function_get_array(f, &t.t, 100.0, 200.0);
    ASSERT_EQ(3, t.t.n);
    EXPECT_EQ(1.0, t.t.P[1].x);
    EXPECT_EQ(10.0, t.t.P[1].y);

    // Points change only through a reset.
    double other[] = {7.0};
    // Setting xv, nx or xstep as properties leaves the points alone: the count stays 3 and eval
    // gives the same value.
    g_object_set(g, "xv", other, "nx", 1, "xstep", 0.5, nullptr);
    EXPECT_EQ(3, hst_function_get_npts(f));
    EXPECT_DOUBLE_EQ(5.0, hst_function_eval(f, 0.5));

    // With null x the points are numbered 0 to 3, so the fourth x is 3.0.
    hst_graph_reset(g, 4, nullptr, y);
    EXPECT_EQ(3.0, g->xv[3]);
    EXPECT_EQ(0.0, g->yv[3]);
    EXPECT_GT(f->xmin, f->xmax);

    // After a reset to zero points, eval gives 0.
    hst_graph_reset(g, 0, nullptr, nullptr);
    EXPECT_EQ(0.0, hst_function_eval(f, 1.0));
    g_object_unref(g);
}

// ---- axis ticks ----

using AxisTest = PlenwigTest;

TEST_F(AxisTest, TicksOfTheDocumentedRanges)
{
    float lo = 0, hi = 0, bw = 0;
    int n = 0;
    // 0..10 in 10 divisions: step 1, ends 0 and 10.
    getbins(0.0f, 10.0f, 10, &lo, &hi, &n, &bw);
    EXPECT_EQ(1.0f, bw);
    EXPECT_EQ(0.0f, lo);
    EXPECT_EQ(10.0f, hi);
    EXPECT_EQ(10, n); // the steps between the ends, after the upper end moved in

    // 0..1 in 5 divisions: step 0.2 and 5 steps.
    getbins(0.0f, 1.0f, 5, &lo, &hi, &n, &bw);
    EXPECT_FLOAT_EQ(0.2f, bw);
    EXPECT_EQ(5, n);

    // 0..1000 in 10 divisions: step 100.
    getbins(0.0f, 1000.0f, 10, &lo, &hi, &n, &bw);
    EXPECT_EQ(100.0f, bw);

    // Equal ends span one unit; the order of the ends does not matter.
    getbins(3.0f, 3.0f, 10, &lo, &hi, &n, &bw);
    // One unit in 10 divisions gives step 0.1.
    EXPECT_FLOAT_EQ(0.1f, bw);
    float bw2 = 0;
    // Reversed ends 10..0 give the same step as 0..10.
    getbins(10.0f, 0.0f, 10, &lo, &hi, &n, &bw2);
    EXPECT_EQ(1.0f, bw2);

    // One division wanted: the step doubles to span the range at once.
    getbins(-7.0f, 13.0f, 1, &lo, &hi, &n, &bw);
    // -7..13 spans 20, and the step grows to 20 to cover it in one division.
    EXPECT_EQ(20.0f, bw);
}

TEST_F(AxisTest, TinyRangesAreDivided)
{
    // Ordinary floats, far from the smallest: only a width above 1e30 per
    // division goes without ticks.
    const struct {
        // Each case lists the expected first and last tick, the step and the number of steps for
        // 10 wanted divisions; the third spans 4e-36 in 8 steps of 5e-37.
        float wmin, wmax, first, last, step;
        int n;
    } cases[] = {{1e-30f, 2e-30f, 1e-30f, 2e-30f, 1e-31f, 10},
                 {0.0f, 1e-33f, 0.0f, 1e-33f, 1e-34f, 10},
                 {-2e-36f, 2e-36f, -2e-36f, 2e-36f, 5e-37f, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.wmin << " .. " << c.wmax);
        float lo = 0, hi = 0, bw = 0;
        int n = 0;
        getbins(c.wmin, c.wmax, 10, &lo, &hi, &n, &bw);
        EXPECT_FLOAT_EQ(c.step, bw);
        EXPECT_FLOAT_EQ(c.first, lo);
        EXPECT_FLOAT_EQ(c.last, hi);
        EXPECT_EQ(c.n, n);
    }
}

TEST_F(AxisTest, LargeOffsetsGiveAFiniteTickLoop)
{
    float lo = 0, hi = 0, bw = 0;
    int n = 0;
    // Near 1e9, floats are 64 apart, so a step of about 10 is lost when added: lo + bw equals lo.
    getbins(1e9f, 1e9f + 100.0f, 10, &lo, &hi, &n, &bw);
    ASSERT_GT(bw, 0.0f);
    EXPECT_EQ(lo + bw, lo); // a float loop would never advance
    // hst_axis_tick_count takes the ends, the step and a bound; here it must give a count between
    // 0 and 20 where a float loop would not advance.
    const int steps = hst_axis_tick_count(lo, hi, bw, 1000);
    ASSERT_GE(steps, 0);
    EXPECT_LE(steps, 20);

    // 0..10 at step 1 gives 10; step 0, 1e9 steps against the bound 100, and an infinite end each
    // give -1.
    EXPECT_EQ(10, hst_axis_tick_count(0.0, 10.0, 1.0, 100));
    EXPECT_EQ(-1, hst_axis_tick_count(0.0, 10.0, 0.0, 100));
    EXPECT_EQ(-1, hst_axis_tick_count(0.0, 1e9, 1.0, 100));
    EXPECT_EQ(-1, hst_axis_tick_count(0.0, INFINITY, 1.0, 100));

    // Degenerate input ends at once.
    getbins(0.0f, 1e-40f, 10, &lo, &hi, &n, &bw);
    getbins(NAN, 1.0f, 10, &lo, &hi, &n, &bw);
    getbins(-3e38f, 3e38f, 10, &lo, &hi, &n, &bw);
    getbins(0.0f, 1.0f, 2000000000, &lo, &hi, &n, &bw);
}

TEST_F(AxisTest, OrderOfMagnitudeInGroupsOfThree)
{
    double m = 0, e = 0;
    // The exponent comes in steps of 3, and m is the span divided by 10 to that power: 5000 gives
    // e 3 and m 5, while 999 stays at e 0.
    get_order_of_magnitude(0.0, 5000.0, 3.0, &m, &e);
    EXPECT_EQ(3.0, e);
    EXPECT_DOUBLE_EQ(5.0, m);
    get_order_of_magnitude(0.0, 999.0, 3.0, &m, &e);
    EXPECT_EQ(0.0, e);
    EXPECT_EQ(999.0, m);
    get_order_of_magnitude(0.0, 2e6, 3.0, &m, &e);
    EXPECT_EQ(6.0, e);
    // With the ends reversed the span is -5000, and the expected exponent is -6.
    get_order_of_magnitude(5000.0, 0.0, 3.0, &m, &e);
    EXPECT_EQ(-6.0, e);
    // A zero span gives both e and m 0.
    get_order_of_magnitude(1.0, 1.0, 3.0, &m, &e);
    EXPECT_EQ(0.0, e);
    EXPECT_EQ(0.0, m);
    // Small spans keep legible labels.
    get_order_of_magnitude(0.0, 0.5, 3.0, &m, &e);
    EXPECT_EQ(0.0, e);
    // 0.0005 gives e -6 and m 500, since 0.0005 / 1e-6 = 500.
    get_order_of_magnitude(0.0, 0.0005, 3.0, &m, &e);
    EXPECT_EQ(-6.0, e);
    EXPECT_NEAR(500.0, m, 1e-9);
}
