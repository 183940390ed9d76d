/*
 * Writes a run into a file. It gathers writes in a 64 KiB buffer, starts a new numbered file once
 * a size limit is reached, and after a failure cuts the file back to its last whole record. open()
 * takes the first free name (with "-k" when the wanted one exists); each open_file writes the
 * header block and syncs. write() counts bytes and, past _max_size, closes the file (writing the
 * tail block) and opens first_NNN. _ends records where each record ended since the last sync, so
 * keep_written_part can truncate at a record boundary. The first failure sticks until open()
 * clears it; the name and error are guarded by _name_mutex.
 */
#include "ostrel/FileIOManager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel/Log.h"

namespace Ostrel {

namespace {

// The default files' buffer: the writes it gathers reach the system together.
constexpr unsigned long gather_bytes = 1ul << 16;

// The name with `suffix` before the extension of its last path component.
std::string with_suffix(const std::string& name, const std::string& suffix)
{
    // Examples: "run/data.bin" with "_001" gives "run/data_001.bin"; "dir.v2/data" (dot before the
    // last component) gives "dir.v2/data_001"; ".hidden" (dot == base) gives ".hidden_001".
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    if (dot == std::string::npos || dot <= base)
        return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

// The name of the k-th file of a run: "_NNN" before the extension.
std::string numbered_name(const std::string& first, int k)
{
    if (k <= 0)
        return first;
    char num[32];
    // At least three digits: k = 7 gives "_007", k = 1234 gives "_1234".
    std::snprintf(num, sizeof num, "_%03d", k);
    return with_suffix(first, num);
}

bool exists(const std::string& path)
{
    struct stat st;
    // lstat, so a dangling symbolic link still counts as taken.
    return ::lstat(path.c_str(), &st) == 0;
}

// The name itself when nothing has it, else the first of name-1, name-2,
// ... that nothing has.
std::string free_name(const std::string& name)
{
    if (!exists(name))
        return name;
    // "a.dat" taken, "a-1.dat" taken, "a-2.dat" free gives "a-2.dat".
    for (unsigned long k = 1;; ++k) {
        const std::string candidate = with_suffix(name, "-" + std::to_string(k));
        if (!exists(candidate))
            return candidate;
    }
}

} // namespace

FileIOManager::FileIOManager(bool compress, unsigned long max_size)
    : _compress(compress), _max_size(max_size)
{
}

// Hands over the gathered bytes unless failed; no tail block is written and nothing is truncated
// here.
FileIOManager::~FileIOManager()
{
    if (_fd >= 0) {
        if (!_failed)
            hand_over();
        ::close(_fd);
        _fd = -1;
    }
}

// The function returns a length and a block allocated with new[], freed here. _in_block keeps
// write() from starting a new file in the middle of a header or tail.
void FileIOManager::call_block_func(BlockFunc f, void* data)
{
    if (!f)
        return;
    const char* block = nullptr;
    _in_block = true;
    const int n = f(&block, data);
    if (block && n > 0)
        write(block, static_cast<unsigned long>(n));
    _in_block = false;
    delete[] block;
}

int FileIOManager::open_file(const std::string& wanted)
{
    const std::string name = free_name(wanted);
    if (name != wanted) {
        Ostrel::ostream log(LOG_WARNING);
        log << "The run file " << wanted << " exists already: this run goes to " << name << std::endl;
    }
    {
        std::lock_guard<std::mutex> lock(_name_mutex);
        _name = name;
    }
    if (do_open(name.c_str()) != 0)
        return -1;
    // Counters are per file, so the limit and the record ends apply to the current file only.
    _size = 0;
    _synced = 0;
    _ends.clear();
    _open = true;
    call_block_func(_header, _header_data);
    // The file holds its beginning however the run ends.
    if (sync() != 0) {
        close_file();
        return -1;
    }
    return 0;
}

// Gives -1 when nothing is open or a failure happened; the tail is skipped after a failure.
int FileIOManager::close_file()
{
    if (!_open)
        return -1;
    if (!_failed)
        call_block_func(_tail, _tail_data);
    _open = false;
    const int rc = do_close();
    return _failed ? -1 : rc;
}

// An open file is first closed with its tail. Only here are the failure and the error cleared.
int FileIOManager::open(const char* name)
{
    if (!name || !*name)
        return -1;
    if (_open)
        close_file();
    _failed = false;
    {
        std::lock_guard<std::mutex> lock(_name_mutex);
        _error.clear();
    }
    _file_number = 0;
    if (open_file(name) != 0)
        return -1;
    // Further files are named after the one the run went to.
    std::lock_guard<std::mutex> lock(_name_mutex);
    _first_name = _name;
    return 0;
}

int FileIOManager::close()
{
    return close_file();
}

long FileIOManager::write(const char* buffer, unsigned long size)
{
    if (!_open || _failed)
        return -1;
    const long n = do_write(buffer, size);
    if (n < 0 || _failed)
        return -1;
    _size += static_cast<unsigned long>(n);
    // Example: limit 1000, a write that brings the size to 1020 keeps its bytes in this file, then
    // the next file begins.
    if (_max_size > 0 && _size >= _max_size && !_in_block) {
        std::string first;
        {
            std::lock_guard<std::mutex> lock(_name_mutex);
            first = _first_name;
        }
        // A file that cannot be ended loses this write with the rest after
        // its last sync.
        if (close_file() != 0 && _failed)
            return -1;
        // The first split gives first_001.
        const int k = ++_file_number;
        const std::string next = numbered_name(first, k);
        // do_open only records the error, so the failure is set here; when the header sync failed,
        // fail() has already run and is not repeated.
        if (open_file(next) != 0 && !_failed)
            fail("cannot begin the next file " + next + ": " + get_error());
    }
    return n;
}

// The default do_write for a descriptor forwards to the plain write(), so splitting applies there
// too.
long FileIOManager::write(const FileIODescriptor& descriptor, const char* buffer, unsigned long size)
{
    if (!_open || _failed)
        return -1;
    const long n = do_write(descriptor, buffer, size);
    return _failed ? -1 : n;
}

int FileIOManager::sync()
{
    if (_failed)
        return -1;
    // With no file open there is nothing to hand over, which counts as success.
    if (!_open)
        return 0;
    const int rc = do_sync();
    return rc < 0 || _failed ? -1 : 0;
}

void FileIOManager::fail(const std::string& error)
{
    // Only the first failure is recorded and logged; later calls change nothing.
    if (_failed.exchange(true))
        return;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(_name_mutex);
        _error = error;
        name = _name;
    }
    const std::string note = failure_note();
    Ostrel::ostream log(LOG_ERROR);
    log << "Could not write the run file " << name << ": " << error << "; the run is no longer written" << note
        << std::endl;
}

void FileIOManager::set_error(const std::string& error)
{
    std::lock_guard<std::mutex> lock(_name_mutex);
    _error = error;
}

std::string FileIOManager::get_error() const
{
    std::lock_guard<std::mutex> lock(_name_mutex);
    return _error;
}

int FileIOManager::do_open(const char* name)
{
    if (_fd >= 0)
        ::close(_fd);
    _gathered.clear();
    // Created here, or not at all: another file of that name is not ours.
    _fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (_fd < 0) {
        const int e = errno;
        set_error(std::strerror(e));
        Ostrel::ostream log(LOG_ERROR);
        log << "FileIOManager: cannot open " << name << ": " << std::strerror(e) << std::endl;
        return -1;
    }
    return 0;
}

int FileIOManager::do_close()
{
    if (_fd < 0)
        return -1;
    if (!_failed)
        hand_over();
    const int rc = ::close(_fd);
    // errno is taken at once, before later calls can change it.
    const int e = errno;
    _fd = -1;
    _gathered.clear();
    if (rc != 0)
        fail(std::strerror(e));
    if (_failed)
        keep_written_part();
    return rc == 0 && !_failed ? 0 : -1;
}

// Keeps the smaller of the synced length and the length on disk, then moves up to the largest
// record end that lies on disk. Example: synced 100, ends 150, 220 and 300, 250 on disk: 220 is
// kept. When stat fails, on_disk is 0 and the file is removed.
void FileIOManager::keep_written_part()
{
    const std::string name = get_file_name();
    struct stat st;
    const unsigned long on_disk = ::stat(name.c_str(), &st) == 0 ? static_cast<unsigned long>(st.st_size) : 0;
    unsigned long keep = std::min(_synced, on_disk);
    for (unsigned long end : _ends) {
        if (end > on_disk)
            break;
        keep = end;
    }
    _ends.clear();
    // Nothing of it reached the file: no empty file is left behind.
    if (keep == 0)
        ::unlink(name.c_str());
    else if (keep < on_disk)
        (void)::truncate(name.c_str(), static_cast<off_t>(keep));
}

long FileIOManager::do_write(const char* buffer, unsigned long size)
{
    if (_fd < 0)
        return -1;
    if (size == 0)
        return 0;
    // The system is given whole writes only, so that a process that ends
    // between two of its system writes leaves whole records.
    if (_gathered.size() + size > gather_bytes && hand_over() != 0)
        return -1;
    // Writes of 64 KiB or more go straight to the system after the buffer was emptied, so byte
    // order holds.
    if (size >= gather_bytes) {
        if (put(buffer, size) != 0)
            return -1;
    } else {
        if (_gathered.capacity() < gather_bytes)
            _gathered.reserve(gather_bytes);
        _gathered.insert(_gathered.end(), buffer, buffer + size);
    }
    _ends.push_back(_size.load() + size);
    // Bounded between syncs, which forget them.
    if (_ends.size() >= (1u << 20))
        do_sync();
    return static_cast<long>(size);
}

int FileIOManager::hand_over()
{
    // With an empty buffer, put() writes nothing and succeeds.
    const int rc = put(_gathered.data(), _gathered.size());
    _gathered.clear();
    return rc;
}

int FileIOManager::put(const char* bytes, unsigned long size)
{
    // Loops over short writes and retries on EINTR; a write of 0 bytes is a failure, so the loop
    // cannot spin.
    while (size > 0) {
        const ssize_t n = ::write(_fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail(n < 0 ? std::strerror(errno) : "nothing was written");
            return -1;
        }
        bytes += n;
        size -= static_cast<unsigned long>(n);
    }
    return 0;
}

// Hands the buffer to the system without fsync; _synced marks the length from which no record end
// needs keeping.
int FileIOManager::do_sync()
{
    if (_fd < 0)
        return 0;
    if (hand_over() != 0)
        return -1;
    _synced = _size.load();
    _ends.clear();
    return 0;
}

long FileIOManager::do_write(const FileIODescriptor&, const char* buffer, unsigned long size)
{
    return write(buffer, size);
}

void FileIOManager::register_data_stream(int n, FileIODescriptor* descriptors)
{
    _streams.clear();
    // A null array or n <= 0 leaves no streams registered.
    for (int i = 0; descriptors && i < n; ++i)
        _streams.push_back(descriptors[i]);
}

void FileIOManager::set_header_func(BlockFunc f, void* data)
{
    _header = f;
    _header_data = data;
}

void FileIOManager::reset_header_func()
{
    _header = nullptr;
    _header_data = nullptr;
}

void FileIOManager::set_tail_func(BlockFunc f, void* data)
{
    _tail = f;
    _tail_data = data;
}

void FileIOManager::reset_tail_func()
{
    _tail = nullptr;
    _tail_data = nullptr;
}

double FileIOManager::relative_size() const
{
    if (_max_size == 0)
        return 0.0;
    // Example: 1500 of 1000 gives 1.0; without a limit the result is 0.
    const double r = static_cast<double>(_size.load()) / static_cast<double>(_max_size);
    return r > 1.0 ? 1.0 : r;
}

std::string FileIOManager::get_file_name() const
{
    std::lock_guard<std::mutex> lock(_name_mutex);
    return _name;
}

} // namespace Ostrel
