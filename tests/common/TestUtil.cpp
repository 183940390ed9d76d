/*
 * Test helpers built on POSIX and Linux calls. capture_stdout and capture_stderr both go through
 * capture_fd, which points the descriptor at an unlinked temporary file while the callable runs
 * and reads that file back afterwards. peak_resident_kb reports the figure that
 * reset_peak_resident clears, so a measurement resets first and reads after the work.
 */
#include "common/TestUtil.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace testutil {

const std::string& home()
{
    // Read once, on the first call, so later changes to HOME are not seen; without HOME the folder
    // is /tmp.
    static const std::string h = [] {
        const char* v = std::getenv("HOME");
        return std::string(v ? v : "/tmp");
    }();
    return h;
}

std::string make_temp_dir(const std::string& tag)
{
    std::string pattern = home() + "/" + tag + "-XXXXXX";
    // mkdtemp replaces the six X in place: with HOME /h and tag "here" the result looks like
    // /h/here-a1B2c3. A failure throws.
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

namespace {
std::string capture_fd(int fd, std::FILE* stream, const std::function<void()>& f)
{
    std::fflush(stream);
    char name[] = "/tmp/brisko-capture-XXXXXX";
    int tmp = mkstemp(name);
    if (tmp < 0)
        throw std::runtime_error("mkstemp failed");
    // Unlinked at once, so the file vanishes when its last descriptor closes, also after an
    // exception.
    unlink(name);
    int saved = dup(fd);
    dup2(tmp, fd);
    try {
        f();
    } catch (...) {
        std::fflush(stream);
        dup2(saved, fd);
        close(saved);
        close(tmp);
        throw;
    }
    // Flushed again so what f buffered reaches the temporary file before the descriptor is
    // restored.
    std::fflush(stream);
    std::cout.flush();
    dup2(saved, fd);
    close(saved);
    std::string out;
    // The offset is shared with the redirected descriptor and stands at the end of what was
    // written.
    lseek(tmp, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(tmp, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(tmp);
    return out;
}
} // namespace

std::string capture_stdout(const std::function<void()>& f)
{
    return capture_fd(STDOUT_FILENO, stdout, [&] {
        f();
        std::cout.flush();
    });
}

std::string capture_stderr(const std::function<void()>& f)
{
    return capture_fd(STDERR_FILENO, stderr, [&] {
        f();
        std::cerr.flush();
    });
}

long resident_kb()
{
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    // statm counts pages and its second field is the resident count: with 4096-byte pages, 250
    // pages give 250 * 4 = 1000 kB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool reset_peak_resident()
{
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f)
        return false;
    // True only if both the write and the close succeed, since the buffered write may only fail at
    // fclose.
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

long peak_resident_kb()
{
    long kb = 0;
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1)
                break;
        std::fclose(f);
    }
    return kb;
}

bool wait_until(const std::function<bool()>& cond, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!cond()) {
        // One last check after the deadline, so a condition that came true during the final sleep
        // still counts.
        if (std::chrono::steady_clock::now() > end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

OneProcessor::OneProcessor()
{
    // The current mask is kept in all for the destructor; the lowest-numbered processor in it
    // becomes the only one.
    sched_getaffinity(0, sizeof all, &all);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    sched_setaffinity(0, sizeof one, &one);
}

OneProcessor::~OneProcessor()
{
    sched_setaffinity(0, sizeof all, &all);
}

} // namespace testutil
