/*
 * Keeps three kinds of per-module state for every acquisition module. A registry maps the text of
 * each live module's identifier to the module. A table of data-format holds records, per module
 * identifier and opening holder, the row layout and file name a run file was opened with; a
 * setting that would change the layout is refused while such a hold exists. The module's current
 * analysis sits behind an atomic pointer, and the pedestal, monitoring and run-file methods all
 * reach it through hold_analysis. Each registry has its own mutex. hold_data_format takes the
 * holds mutex only after data_format_lock, so the format it records cannot change between being
 * read and being recorded.
 */
#include "daq/GenModule.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>

#include <zlib.h>

#include "data/Analysis.h"
#include "ostrel/Exception.h"
#include "ostrel/Log.h"

namespace {

// Every live module by the text of its identifier. Never destroyed: modules
// left at exit may still leave it from static destructors.
struct ModuleMap {
    std::mutex mutex;
    std::map<std::string, GenModule*> modules;
};

ModuleMap& module_map()
{
    static ModuleMap* map = new ModuleMap;
    return *map;
}

// The formats that open run files hold, by module identifier: a leaf lock,
// taken under a module's data_format_lock and nothing else.
struct FormatHold {
    const void* holder;
    std::string format;
    std::string file;
};

struct FormatHolds {
    std::mutex mutex;
    std::multimap<std::string, FormatHold> holds;
};

FormatHolds& format_holds()
{
    static FormatHolds* holds = new FormatHolds;
    return *holds;
}

std::vector<double> value_of(Ostrel::Par<std::vector<double>>* par)
{
    // Copies the vector under the parameter's own recursive mutex, so a concurrent set_value
    // cannot be seen half done.
    std::lock_guard<std::recursive_mutex> lock(par->mutex());
    return par->get_value();
}

} // namespace

GenModule::GenModule(const Ostrel::DAQid& id, unsigned long address)
    : Ostrel::Module(id), ana(nullptr), _add(address), ievt(0), pedestal(nullptr), noise(nullptr),
      observer(nullptr), run_type(RunType::None)
{
    pedestal = new Ostrel::Par<std::vector<double>>();
    add_par("pedestal", pedestal);
    noise = new Ostrel::Par<std::vector<double>>();
    add_par("noise", noise);
    {
        ModuleMap& map = module_map();
        std::lock_guard<std::mutex> lock(map.mutex);
        // A later module with the same identifier text overwrites this entry; the destructor
        // checks for that before erasing.
        map.modules[id.str()] = this;
    }
    auto* command = new Ostrel::Par<std::string>();
    add_par("command", command);
    // From now on every new value of "command" reaches set_command, and so parse_command; the
    // destructor deletes this observer.
    observer = new Ostrel::ParameterObserver<std::string, GenModule>(this, &GenModule::set_command,
                                                                      command);
}

GenModule::~GenModule()
{
    {
        ModuleMap& map = module_map();
        std::lock_guard<std::mutex> lock(map.mutex);
        // A later module of the same identifier took the entry over.
        auto it = map.modules.find(get_id().str());
        if (it != map.modules.end() && it->second == this)
            map.modules.erase(it);
    }
    delete observer;
}

GenModule* GenModule::find_module(const Ostrel::DAQid& id)
{
    ModuleMap& map = module_map();
    std::lock_guard<std::mutex> lock(map.mutex);
    auto it = map.modules.find(id.str());
    return it == map.modules.end() ? nullptr : it->second;
}

std::string GenModule::hold_data_format(const void* holder, const std::string& file)
{
    std::lock_guard<std::recursive_mutex> lock(data_format_lock());
    const std::string format = get_data_format();
    FormatHolds& all = format_holds();
    std::lock_guard<std::mutex> holds_lock(all.mutex);
    const auto range = all.holds.equal_range(get_id().str());
    // There is at most one hold per module identifier and holder: a repeat call from the same
    // holder replaces its format and file instead of adding an entry.
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.holder == holder) {
            it->second = FormatHold{holder, format, file};
            return format;
        }
    }
    all.holds.emplace(get_id().str(), FormatHold{holder, format, file});
    return format;
}

void GenModule::release_data_formats(const void* holder)
{
    FormatHolds& all = format_holds();
    std::lock_guard<std::mutex> lock(all.mutex);
    // Walks every identifier, because a holder may hold several modules. Being static, this also
    // releases holds of modules already deleted.
    for (auto it = all.holds.begin(); it != all.holds.end();) {
        if (it->second.holder == holder)
            it = all.holds.erase(it);
        else
            ++it;
    }
}

void GenModule::name_held_file(const void* holder, const std::string& file)
{
    FormatHolds& all = format_holds();
    std::lock_guard<std::mutex> lock(all.mutex);
    // Renames the file in all of the holder's entries, whatever the module.
    for (auto& entry : all.holds) {
        if (entry.second.holder == holder)
            entry.second.file = file;
    }
}

std::string GenModule::format_refusal(const std::string& format, const std::string& setting) const
{
    FormatHolds& all = format_holds();
    std::lock_guard<std::mutex> lock(all.mutex);
    const auto range = all.holds.equal_range(get_id().str());
    // Only a hold with a different format refuses. If an open file holds "A", a change to "A"
    // gives "" and a change to "B" gives the message. With no holds the result is always "".
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.format != format)
            return "the run file " + it->second.file + " is open with the present layout of the rows; " + setting +
                   " can change once it is closed";
    }
    return std::string();
}

void GenModule::refuse_format_change(const std::string& format, const std::string& setting)
{
    const std::string why = format_refusal(format, setting);
    if (!why.empty())
        refuse(why);
}

void GenModule::refuse(const std::string& reason) const
{
    {
        Ostrel::ostream log(Ostrel::LOG_ERROR);
        log << "Module " << get_id() << ": " << reason << std::endl;
    }
    // The log stream's scope has already closed, so the reason is logged before the exception
    // leaves.
    throw Ostrel::ParameterRefused(reason);
}

void GenModule::set_analysis(Analysis* analysis)
{
    // Passing the pointer already held keeps it instead of deleting it; passing null deletes the
    // old analysis and leaves none.
    Analysis* old = ana.exchange(analysis);
    if (old != analysis)
        delete old;
}

Analysis* GenModule::release_analysis()
{
    // From here on hold_analysis returns null until set_analysis gives a new one.
    return ana.exchange(nullptr);
}

// Uses the aliasing constructor with an empty owner, so copies never extend the analysis's life;
// the result is null when there is no analysis. Derived classes override this to share real
// ownership.
std::shared_ptr<Analysis> GenModule::hold_analysis()
{
    // Shares no ownership: the module's own analysis goes only with the
    // module.
    return std::shared_ptr<Analysis>(std::shared_ptr<Analysis>(), ana.load());
}

void GenModule::increase_evt_counter()
{
    // Wraps at 24 bits: 0xFFFFFF plus one gives 0.
    ievt = (ievt.load() + 1) & 0xFFFFFF;
}

void GenModule::set_command(const std::string& text)
{
    parse_command(text);
}

void GenModule::update_pedestals()
{
    const std::shared_ptr<Analysis> a = hold_analysis();
    if (!a)
        return;
    std::vector<double> ped;
    std::vector<double> sigma;
    a->get_pedestals(ped, sigma);
    pedestal->set_value(ped, false);
    noise->set_value(sigma, false);
}

void GenModule::copy_pedestals()
{
    const std::shared_ptr<Analysis> a = hold_analysis();
    if (!a)
        return;
    const std::vector<double> ped = value_of(pedestal);
    const std::vector<double> sigma = value_of(noise);
    // Channels beyond the shorter list have no value: they stay as they are
    // and count as not set.
    const int given = a->set_pedestals(ped, sigma);
    // Channels with a zero pedestal or zero noise are not counted. With Ntot 128, all 128 given
    // and all non-zero, the analysis trusts them; a single zero prevents that.
    int set = 0;
    for (int i = 0; i < given; ++i)
        if (ped[i] != 0.0 && sigma[i] != 0.0)
            ++set;
    if (set == a->Ntot())
        a->trust_pedestals();
}

std::vector<double> GenModule::copy_list(const std::string& name) const
{
    auto* par = dynamic_cast<Ostrel::Par<std::vector<double>>*>(get_par(name));
    if (!par)
        throw Ostrel::ParameterTypeDoesNotMatch(name);
    return value_of(par);
}

int GenModule::get_monitor_data(int& size, char** data)
{
    // Both outputs are reset first, so every early return leaves size 0 and *data null.
    size = 0;
    if (data)
        *data = nullptr;
    const std::shared_ptr<Analysis> a = hold_analysis();
    if (!a || !data)
        return 0;
    std::ostringstream os;
    os << *a;
    const std::string text = os.str();

    // Twice the text is plenty for these histograms; never less than zlib
    // may need for incompressible input.
    uLongf length = std::max<uLong>(2 * text.size(), compressBound(text.size()));
    char* buffer = new char[length];
    const int rc = compress2(reinterpret_cast<Bytef*>(buffer), &length,
                             reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
    if (rc != Z_OK) {
        delete[] buffer;
        Ostrel::ostream log;
        log << Ostrel::loglevel(Ostrel::LOG_ERROR) << "Error compressing monitor data: rc=" << rc
            << std::endl;
        return 0;
    }
    size = static_cast<int>(length);
    *data = buffer;
    return 1;
}

void GenModule::reset_monitor_data()
{
    const std::shared_ptr<Analysis> a = hold_analysis();
    if (!a)
        return;
    // Init empties the histograms, so the pedestals are then restored from the parameters.
    a->Init();
    copy_pedestals();
}

// The analysis's shape changes under its fill lock (a module's chip count
// may change while a run file opens and reads it).
int GenModule::get_n_chips()
{
    const std::shared_ptr<Analysis> a = hold_analysis();
    if (!a)
        return 0;
    std::lock_guard<Ostrel::Mutex> lock(a->get_lock());
    return a->Nchip();
}

int GenModule::get_n_chan()
{
    const std::shared_ptr<Analysis> a = hold_analysis();
    if (!a)
        return 0;
    std::lock_guard<Ostrel::Mutex> lock(a->get_lock());
    return a->Nchan();
}

void GenModule::EndOfEvent() {}

void GenModule::set_scan_point(ScanPoint&) {}

void GenModule::set_header_description(unsigned int& word)
{
    // Bits 20 to 27 hold the low eight bits of the chip count and the low 16 bits hold the
    // identifier; the data type is ORed in unshifted. With type 0, 3 chips and id 5 the word is
    // 0x00300005.
    word = (static_cast<unsigned int>(get_n_chips()) & 0xFF) << 20 |
           static_cast<unsigned int>(get_data_type()) |
           (static_cast<unsigned int>(get_id().to_int()) & 0xFFFF);
}

unsigned int* GenModule::write_pedestals(int& nwords)
{
    const int nchips = get_n_chips();
    const int nchan = get_n_chan();
    const int n = nchips * nchan;
    nwords = n + 4;
    // The words are zero-initialised; only the header, id, shape and trailer words are set. For 2
    // chips of 64 channels: n is 128, nwords is 132, words[0] is 0xCAFE4084, words[2] is
    // 0x00020040 and words[131] is 132.
    unsigned int* words = new unsigned int[nwords]();
    words[0] = 0xCAFE4000u | static_cast<unsigned int>(n + 4);
    words[1] = static_cast<unsigned int>(get_id().to_int());
    words[2] = static_cast<unsigned int>(nchips) << 16 | (static_cast<unsigned int>(nchan) & 0xFFFF);
    words[n + 3] = static_cast<unsigned int>(n + 4);
    return words;
}

unsigned int* GenModule::write_config(int& nwords)
{
    // The caller must accept a null array with nwords 0.
    nwords = 0;
    return nullptr;
}

void GenModule::parse_command(const std::string&) {}
