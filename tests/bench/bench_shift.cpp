// A shift with the main window, as an operator runs one: two simulated
// boards with three streams (21 and 22 at 2500 events/s each, 31 at 5000),
// runs of 5 to 120 s back to back into HDF5 and native run files and through
// the ASCII plug-in's run manager (which writes none of these boards'
// records: they are not in its text layout), the streams' monitor windows and configuration dialogs opened and closed every
// few minutes, the configuration loaded from File > Open every few minutes
// (each of the three files in turn: the run file's kind goes with it), and a
// board restarted now and then. All along, a run-control script polls the run
// state over SOAP ten times a second, each poll on a connection of its own.
//
// It prints the program's resident size (VmRSS) every 30 s, a line per run
// (with the allocator's memory in use and kept free), and at the end the
// slope of the resident size after the first ten minutes (over the second
// half for a shorter shift), in MB an hour, the allocator's arenas and how
// many polls were made and how many failed: a program that keeps nothing of
// what it has done levels off after its first minutes.
//
//     xvfb-run -a bench_shift [minutes=60] [folder]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <glib/gstdio.h>

#include "bench/BenchProgram.h"
#include "common/LoopbackRequest.h"

namespace {

const std::vector<std::string> streams{"21", "22", "31"};

double minutes_since(gint64 t0)
{
    return (g_get_monotonic_time() - t0) / 60e6;
}

// The program itself, where it runs under a tool (BENCH_BRISKO_WRAPPER): the
// first process of that one or its descendants that runs brisko.
int program_pid(int pid)
{
    std::vector<int> look{pid};
    for (size_t i = 0; i < look.size(); ++i) {
        const std::string proc = "/proc/" + std::to_string(look[i]);
        gchar* exe = g_file_read_link((proc + "/exe").c_str(), nullptr);
        const bool found = exe && g_str_has_suffix(exe, "/brisko");
        g_free(exe);
        if (found)
            return look[i];
        gchar** children = g_strsplit(bench::read_file(proc + "/task/" + std::to_string(look[i]) + "/children").c_str(),
                                      " ", 0);
        for (gchar** c = children; *c; ++c)
            if (std::atoi(*c) > 0)
                look.push_back(std::atoi(*c));
        g_strfreev(children);
    }
    return pid;
}

// The resident size every 30 s, printed as it is taken.
class Sampler {
public:
    Sampler(int pid, gint64 t0) : pid(pid), t0(t0), thread([this] { loop(); }) {}
    ~Sampler()
    {
        done = true;
        thread.join();
    }

    // (minutes, MB) so far.
    std::vector<std::pair<double, double>> samples()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return taken;
    }

    static std::mutex& output()
    {
        static std::mutex m;
        return m;
    }

private:
    void loop()
    {
        for (gint64 next = g_get_monotonic_time(); !done; g_usleep(100000)) {
            if (g_get_monotonic_time() < next)
                continue;
            next += 30 * G_USEC_PER_SEC;
            const double mb = bench::sizes_of(pid).rss / 1024.0;
            const double t = minutes_since(t0);
            {
                std::lock_guard<std::mutex> lock(mutex);
                taken.emplace_back(t, mb);
            }
            std::lock_guard<std::mutex> lock(output());
            std::printf("  %7.2f min  VmRSS %7.1f MB\n", t, mb);
            std::fflush(stdout);
        }
    }

    int pid;
    gint64 t0;
    std::mutex mutex;
    std::vector<std::pair<double, double>> taken;
    std::atomic<bool> done{false};
    std::thread thread;
};

// A run-control script beside the operator: getRunState of "main" ten times
// a second through the program's SOAP server, from a thread of its own with
// sockets of its own. The server closes every connection after its reply.
class Poller {
public:
    Poller(int port, gint64 t0) : port(port), t0(t0), thread([this] { loop(); }) {}
    ~Poller()
    {
        done = true;
        thread.join();
    }

    long made() const { return polls.load(); }
    long failed() const { return failures.load(); }

private:
    void loop()
    {
        const std::string body = "<soap:Envelope xmlns:soap='http://schemas.xmlsoap.org/soap/envelope/'><soap:Body>"
                                 "<getRunState><object>main</object></getRunState></soap:Body></soap:Envelope>";
        const std::string request = loopback::soap_post(body);
        bool failing = false;
        for (gint64 next = g_get_monotonic_time(); !done;) {
            std::string why;
            const bool ok = poll(request, why);
            // The first of a row of failures says why.
            if (!ok && !failing) {
                std::lock_guard<std::mutex> lock(Sampler::output());
                std::printf("  %7.2f min  a getRunState poll failed: %s\n", minutes_since(t0), why.c_str());
                std::fflush(stdout);
            }
            failing = !ok;
            failures += !ok;
            ++polls;
            // A poll that came late is not made up for.
            next = std::max(next + G_USEC_PER_SEC / 10, g_get_monotonic_time());
            g_usleep(gulong(next - g_get_monotonic_time()));
        }
    }

    // Whether the reply came within 5 s, status 200 with the run state;
    // else why not.
    bool poll(const std::string& request, std::string& why) const
    {
        const std::string reply = loopback::request(port, request, 65536, &why);
        if (reply.compare(0, 12, "HTTP/1.1 200") == 0 && reply.find("statusName>") != std::string::npos)
            return true;
        if (!reply.empty()) {
            why = reply.substr(0, reply.find('\r'));
            const size_t at = reply.find("<faultstring>");
            if (at != std::string::npos)
                why += ", " + reply.substr(at + 13, reply.find('<', at + 13) - at - 13);
        }
        return false;
    }

    int port;
    gint64 t0;
    std::atomic<long> polls{0};
    std::atomic<long> failures{0};
    std::atomic<bool> done{false};
    std::thread thread;
};

// Least-squares slope of the samples from `from` minutes on, MB an hour.
double slope(const std::vector<std::pair<double, double>>& samples, double from, size_t& used)
{
    double n = 0, st = 0, sm = 0, stt = 0, stm = 0;
    for (const auto& [t, mb] : samples)
        if (t >= from) {
            n += 1;
            st += t;
            sm += mb;
            stt += t * t;
            stm += t * mb;
        }
    used = static_cast<size_t>(n);
    const double d = n * stt - st * st;
    return n < 2 || d == 0 ? 0 : (n * stm - st * sm) / d * 60;
}

// A simulated board that answers knocks and sends while its streams run.
struct Board {
    std::string address;
    std::string streams;   // its stream slots, "1,2"
    int rate = 0;          // events per second and stream
    std::unique_ptr<loopback::Process> process;

    void start(const std::string& dir, const std::string& host)
    {
        process.reset();
        process = std::make_unique<loopback::Process>(
            std::vector<std::string>{BENCH_BOARD_SIM, "--address", address, "--host", host, "--streams", streams,
                                     "--mode", "serial", "--detector", "--on-start", "--count", "0", "--rate",
                                     std::to_string(rate), "--threads", "1"},
            dir + "/board-" + address + ".log");
    }
};

size_t count_in(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The files of the run, whatever their extension, removed.
void remove_run_files(const std::string& dir, const std::string& stem)
{
    GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
    if (!d)
        return;
    while (const char* name = g_dir_read_name(d))
        if (g_str_has_prefix(name, (stem + ".").c_str()))
            g_unlink((dir + "/" + name).c_str());
    g_dir_close(d);
}

// What the program's allocator holds in use and keeps free, MB; -1 when it
// did not say.
std::pair<double, double> heap(bench::Program& program)
{
    const std::string text = program.command("heap");
    const size_t at = text.find("heap in use ");
    const size_t free_at = text.find(" free ", at == std::string::npos ? 0 : at);
    if (at == std::string::npos || free_at == std::string::npos)
        return {-1, -1};
    return {std::atol(text.c_str() + at + 12) / 1024.0, std::atol(text.c_str() + free_at + 6) / 1024.0};
}

} // namespace

int main(int argc, char** argv)
{
    const double minutes = argc > 1 ? std::atof(argv[1]) : 60;
    const std::string dir = bench::folder(argc > 2 ? argv[2] : nullptr, "bench_shift");
    if (dir.empty())
        return 2;
    bench::Program program(dir, BENCH_BOARD_SIM, 1);
    const std::string host = std::string("127.0.0.1:") + g_getenv("FENROW_HOST_PORT");

    // The three configurations: the same boards, another run file each.
    bench::Program::Setup setup;
    const std::string stream = "<nchips>1</nchips><chip_type>gp7</chip_type><ro_mode>serial</ro_mode>";
    setup.modules = "<fenrow name=\"127.0.0.2\">"
                    "<stream name=\"21\" address=\"127.0.0.2\">" + stream + "</stream>"
                    "<stream name=\"22\" address=\"127.0.0.2\">" + stream + "</stream></fenrow>"
                    "<fenrow name=\"127.0.0.3\"><stream name=\"31\" address=\"127.0.0.3\">" + stream + "</stream>"
                    "</fenrow>";
    setup.streams = streams;
    struct Kind {
        const char* name;
        std::string plugins;
    };
    const std::string ascii = std::string(BENCH_ASCIIDUMP_PLUGIN);
    const std::vector<Kind> kinds{
        {"HDF5", ""},
        {"native", "<data_logger><lib>" + std::string(BENCH_MONITOR_HOST) + "</lib><hook>native_logger</hook>"
                   "</data_logger>"},
        {"text", "<run_managers><data><lib>" + ascii + "</lib><hook>create_run_manager</hook></data></run_managers>"
                 "<data_logger><lib>" + ascii + "</lib><hook>create_ascii_logger</hook></data_logger>"},
    };
    std::vector<std::string> files;
    for (const Kind& k : kinds) {
        setup.plugins = k.plugins;
        files.push_back(dir + "/shift-" + k.name + ".xml");
        const std::string text = program.config_text(BENCH_FENROW_PLUGIN, BENCH_MONITOR_HOST, setup);
        g_file_set_contents(files.back().c_str(), text.c_str(), -1, nullptr);
    }

    std::vector<Board> boards(2);
    boards[0].address = "127.0.0.2";
    boards[0].streams = "1,2";
    boards[0].rate = 2500;
    boards[1].address = "127.0.0.3";
    boards[1].streams = "1";
    boards[1].rate = 5000;
    for (Board& b : boards)
        b.start(dir, host);
    if (!program.launch(BENCH_BRISKO, files[0], true))
        return 1;
    if (!bench::wait_for([&] { return program.has_streams(streams); }, 60)) {
        std::fprintf(stderr, "the boards were not registered; see %s\n", program.log().c_str());
        return 1;
    }

    // The boards' first configuration is on its way as they register.
    g_usleep(3 * G_USEC_PER_SEC);
    std::printf("a shift of %.0f minutes, files in %s\n", minutes, dir.c_str());
    std::fflush(stdout);
    const gint64 t0 = g_get_monotonic_time();
    auto sampler = std::make_unique<Sampler>(program_pid(program.pid()), t0);
    auto poller = std::make_unique<Poller>(program.server_port(), t0);
    std::mt19937 random(58);
    std::uniform_real_distribution<double> run_length(5, 120);

    // What is done every few minutes, and when it is due next (minutes).
    double next_monitor = 1, next_dialog = 2, next_open = 4, next_restart = 7;
    bool monitors = false, dialogs = false;
    int ok_or_cancel = 0;
    size_t kind = 0;
    size_t restarts = 0;
    auto say = [](const std::string& line) {
        std::lock_guard<std::mutex> lock(Sampler::output());
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    // The window's actions that fall due during a run.
    auto window_actions = [&]() {
        const double now = minutes_since(t0);
        if (now >= next_monitor) {
            monitors = !monitors;
            if (program.command(monitors ? "monitor 1" : "monitor 0").find("monitor windows open") ==
                std::string::npos)
                say("    the monitor windows did not answer");
            next_monitor = now + (monitors ? 1.5 : 2.5);
        }
        if (now >= next_dialog) {
            dialogs = !dialogs;
            if (dialogs) {
                program.command("dialog 1");
            } else {
                program.command(ok_or_cancel++ % 2 ? "dialog ok" : "dialog cancel");
                if (!bench::wait_for([&] { return program.command("dialogs").find("dialogs open: 0") != std::string::npos; },
                                     30, 0.5))
                    say("    a configuration dialog stayed open");
            }
            next_dialog = now + (dialogs ? 1 : 2);
        }
    };

    const double from = minutes > 20 ? 10 : minutes / 2;
    for (int run = 1; minutes_since(t0) < minutes; ++run) {
        const double length = std::min(run_length(random), std::max(5.0, (minutes - minutes_since(t0)) * 60));
        const std::string stem = "run" + std::to_string(run);
        program.server().call("<setParameter><object>main</object><name>command</name><value>logData|file=" + dir +
                              "/" + stem + ":max_size=0:compression=no</value></setParameter>");
        program.server().control("Start");
        const gint64 until = g_get_monotonic_time() + gint64(length * 1e6);
        while (g_get_monotonic_time() < until) {
            window_actions();
            g_usleep(200000);
        }
        program.server().control("Stop");
        bench::wait_for([&] { return program.server().state("main", "active") == "false"; }, 60);
        const std::string written = program.server().state("main", "nWritten");
        std::string taken;
        for (const std::string& id : streams)
            taken += (taken.empty() ? "" : " + ") + program.server().state(id, "nTrigger");
        remove_run_files(dir, stem);
        const char* into = kinds[kind].name;
        std::string done;
        const double now = minutes_since(t0);
        if (now >= next_open && now < minutes) {
            kind = (kind + 1) % files.size();
            // Said once the configuration is loaded and the acquisition set
            // up again: the streams listed after it are the new ones.
            const std::string marker = "Loaded config file: ";
            const size_t before = count_in(bench::read_file(program.log()), marker);
            program.command("open " + files[kind]);
            if (!bench::wait_for([&] { return count_in(bench::read_file(program.log()), marker) > before; }, 60) ||
                !bench::wait_for([&] { return program.has_streams(streams); }, 60))
                say("    the configuration " + files[kind] + " did not come back with the streams");
            // A reload closes every window of the panels.
            monitors = dialogs = false;
            next_open = now + 4;
            done += ", File > Open " + std::string(kinds[kind].name);
        }
        if (now >= next_restart && now < minutes) {
            Board& b = boards[restarts++ % boards.size()];
            b.start(dir, host);
            next_restart = now + 7;
            done += ", board " + b.address + " restarted";
        }
        const std::pair<double, double> in_heap = heap(program);
        char line[300];
        std::snprintf(line, sizeof line,
                      "  %7.2f min  run %d, %.0f s, events %s, %s written into %s file; heap in use %.1f MB, free "
                      "%.1f MB%s",
                      minutes_since(t0), run, length, taken.c_str(), written.c_str(), into, in_heap.first,
                      in_heap.second, done.c_str());
        say(line);
    }

    const std::vector<std::pair<double, double>> samples = sampler->samples();
    sampler.reset();
    const long polls = poller->made(), failed_polls = poller->failed();
    poller.reset();
    size_t used = 0;
    const double mb_per_hour = slope(samples, from, used);
    std::printf("\nVmRSS slope after %.0f minutes: %+.1f MB an hour (%zu samples); %.1f MB at the start, %.1f MB at "
                "the end\n",
                from, mb_per_hour, used, samples.empty() ? 0 : samples.front().second,
                samples.empty() ? 0 : samples.back().second);
    // Where the allocator's memory lies: the main arena, and one for each
    // thread that found none free as it began.
    std::printf("the allocator's arenas at the end:\n");
    gchar** lines = g_strsplit(program.command("arenas").c_str(), "\n", 0);
    for (gchar** l = lines; *l; ++l)
        if (g_str_has_prefix(*l, "arena "))
            std::printf("  %s\n", *l);
    g_strfreev(lines);
    std::printf("getRunState polled over SOAP %ld times, %ld failed\n", polls, failed_polls);
    std::fflush(stdout);
    program.stop();
    return 0;
}
