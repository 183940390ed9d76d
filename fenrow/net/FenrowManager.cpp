/*
 * Runs the board side of the network on top of the UDP server. Knocks are sent once on the first
 * loop turn and then every knock period; each knock sent is timed so that idle() can judge which
 * registered boards let one go unanswered. Received datagrams are checked and matched against the
 * pending commands they acknowledge. Data from a board this manager has not registered is offered
 * to the other running managers before the take_request hook sees it. Registered ModuleNodes are
 * owned by the registry under _registry_mutex. A node replaced or unregistered is kept in
 * _replaced, because the server thread may still hold a pointer it looked up. Free helpers at the
 * end look up, read and create board elements in the configuration.
 */
#include "fenrow/net/FenrowManager.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iomanip>

#include "config/ConfigParser.h"
#include "config/ModuleParser.h"
#include "config/PathUtils.h"
#include "fenrow/net/CommandBatch.h"
#include "fenrow/net/ModuleNode.h"
#include "fenrow/net/NetConfig.h"
#include "ostrel/Log.h"

#include <glib.h>

namespace {

// The wall-clock time so many seconds ago, as the log gives it
// ("14:03:27.512").
std::string time_ago(double seconds)
{
    // Microseconds since the epoch, moved back by the age: 2.5 s gives 2,500,000 µs earlier. The
    // local time takes the whole seconds, and the milliseconds come from the remainder below.
    const gint64 us = g_get_real_time() - static_cast<gint64>(seconds * 1e6);
    GDateTime* t = g_date_time_new_from_unix_local(us / 1000000);
    if (!t)
        return "?";
    gchar* hms = g_date_time_format(t, "%H:%M:%S");
    char ms[8];
    // The value is 0 to 999, so the text is at most four characters plus the terminator, which
    // fits the eight bytes.
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(us % 1000000 / 1000));
    const std::string text = std::string(hms ? hms : "?") + ms;
    g_free(hms);
    g_date_time_unref(t);
    return text;
}

} // namespace

// Only the low byte of the address is kept (0x1234 becomes 0x34), and the last argument is
// ignored.
FenrowManager::FenrowManager(const std::string& interface, unsigned address, int port, bool /*use_glib*/)
    : DAQServer(interface, port), _address(address & 0xFF), _pending(this)
{
}

FenrowManager::~FenrowManager()
{
    // Stopping here, while this class's members still exist, keeps the server thread from running
    // these handlers on a half-destroyed object.
    stop();
}

void FenrowManager::set_timing(const FenrowTiming& timing)
{
    // after_setup() reads this timing, so it must be set before init_server().
    _timing = timing;
}

void FenrowManager::set_broadcast_mask(const std::string& address)
{
    _broadcast_mask = address;
}

void FenrowManager::after_setup()
{
    // Runs from init_server(), before start_thread(), when adding callbacks is allowed. The
    // one-shot idle callback sends the first knock on the first loop turn instead of a whole knock
    // period later.
    set_idle_period(_timing.check_period);
    _pending.set_resend(_timing.resend_after, _timing.max_resends, _timing.check_period);
    add_timed_func(_timing.knock_period, &FenrowManager::broadcast_callback, this);
    add_idle_func(&FenrowManager::first_broadcast_callback, this);
}

bool FenrowManager::broadcast_callback(void* self)
{
    static_cast<FenrowManager*>(self)->do_broadcast();
    // True keeps the timed callback for the next period.
    return true;
}

bool FenrowManager::first_broadcast_callback(void* self)
{
    static_cast<FenrowManager*>(self)->do_broadcast();
    // False drops the callback after its single run.
    return false;
}

std::string FenrowManager::knock_target() const
{
    const std::string forced = fenrow_net::knock_address();
    if (!forced.empty())
        return forced;
    const std::string bound = get_ip_address();
    const std::string net = bound.substr(0, bound.find('.'));
    if (net == "127")
        return "127.0.0.1";
    if (net == "11")
        return _broadcast_mask;
    return std::string();
}

void FenrowManager::do_broadcast()
{
    const std::string target = knock_target();
    if (target.empty())
        return;
    // A knock is timed only after its send succeeded, so a failed send is never judged as a knock
    // the boards left unanswered.
    const std::vector<std::uint8_t> bytes = convert_packet(KnockPacket(_address));
    if (send_packet(target, fenrow_net::board_port(), bytes.data(), bytes.size()) != 0)
        return;
    std::lock_guard<std::mutex> lock(_knock_mutex);
    _knocks.push_back(std::chrono::steady_clock::now());
}

// Drops every knock older than answer_within and returns the newest of them, or a default time
// point when none is that old. With answer_within 1 s and knocks 3 s, 1.5 s and 0.2 s ago, the
// first two go, the 1.5 s one is returned, and the 0.2 s one waits.
std::chrono::steady_clock::time_point FenrowManager::knock_to_judge()
{
    const auto now = std::chrono::steady_clock::now();
    const auto answered_by = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(_timing.answer_within));
    std::lock_guard<std::mutex> lock(_knock_mutex);
    std::chrono::steady_clock::time_point judged{};
    while (!_knocks.empty() && now - _knocks.front() >= answered_by) {
        judged = _knocks.front();
        _knocks.pop_front();
    }
    return judged;
}

// The remembered boards are swapped out before the loop. A take_request that calls remember_board
// therefore fills a fresh map instead of the one being walked. The word count is passed as bytes.
void FenrowManager::idle()
{
    _pending.check_commands();
    check_modules();
    if (_heard.empty())
        return;
    std::map<std::string, Heard> heard;
    heard.swap(_heard);
    for (auto& entry : heard)
        take_remembered(entry.first, entry.second.port, entry.second.words.data(),
                        static_cast<int>(entry.second.words.size() * 2));
}

// Works only on the server thread and for at most 64 addresses, though an address already held is
// still updated. A knock reply of at least 4 bytes is kept whole, count/2 words (10 bytes give 5
// words). Any other datagram leaves only a two-word head, and only when nothing was kept before.
void FenrowManager::remember_board(const std::string& ip, int port, const std::uint16_t* words, int count)
{
    constexpr std::size_t most = 64;
    if (!on_server_thread() || (_heard.size() >= most && !_heard.count(ip)))
        return;
    Heard& heard = _heard[ip];
    heard.port = port;
    if (count >= 4 && (words[1] & CODE_MASK) == CMD_KNOCK)
        heard.words.assign(words, words + count / 2);
    else if (heard.words.empty())
        heard.words = {PACKET_HEAD, 0};
}

void FenrowManager::forget_board(const std::string& ip)
{
    _heard.erase(ip);
}

// Replays a remembered datagram through the same hook as live ones.
void FenrowManager::take_remembered(const std::string& ip, int port, std::uint16_t* words, int count)
{
    take_request(ip, port, words, count);
}

void FenrowManager::check_modules()
{
    // A board answers every knock: one that let a knock go unanswered is
    // silent from its last datagram on. Said once for each silence, and
    // once more should it last long; its next datagram ends it.
    const auto knock = knock_to_judge();
    std::lock_guard<std::mutex> lock(_registry_mutex);
    for (auto& entry : _registry) {
        ModuleNode* node = entry.second.get();
        const double silent_for = node->last_seen();
        // A board is judged by the knock only when one is old enough; a default time point means
        // no knock is due.
        const bool missed_knock = knock != std::chrono::steady_clock::time_point{} && node->seen_before(knock);
        if (!node->silent() && (missed_knock || silent_for > _timing.dead_after)) {
            node->set_silent();
            Ostrel::ostream log(Ostrel::LOG_WARNING);
            log << "Board " << node->ip() << " is silent since " << time_ago(silent_for)
                << (missed_knock ? ": it did not answer the knock" : "") << std::endl;
        }
        // Apart from the silent flag: when a silence first passes dead_after, both the warning and
        // this error come out in the same pass.
        if (silent_for > _timing.dead_after && !node->dead_said()) {
            node->set_dead_said();
            Ostrel::ostream log(Ostrel::LOG_ERROR);
            log << "Module " << node->ip() << " seems to be dead... (silent since " << time_ago(silent_for) << ")"
                << std::endl;
        }
    }
}

// Logs the silence with one decimal (12.34 s prints as 12.3), restores the float format, then
// calls the board_back hook.
void FenrowManager::heard_again(ModuleNode* node, double silent_for, int code)
{
    {
        Ostrel::ostream log(Ostrel::LOG_INFO);
        log << "Board " << node->ip() << " answers again after " << std::fixed << std::setprecision(1) << silent_for
            << std::defaultfloat << " s of silence" << std::endl;
    }
    board_back(node, code);
}

// The registry takes ownership of the node. A different node already under the same address moves
// to _replaced instead of being deleted. The generation bump makes sender_node look the address up
// again. add_module runs after the lock is released.
void FenrowManager::register_module(ModuleNode* node)
{
    if (!node) {
        Ostrel::ostream log(Ostrel::LOG_SEVERE);
        log << "Null ModuleNode pointer in FenrowManager::register_module" << std::endl;
        return;
    }
    node->registered();
    {
        Ostrel::ostream log(Ostrel::LOG_INFO);
        log << "Registering module " << node->ip() << std::endl;
    }
    {
        std::lock_guard<std::mutex> lock(_registry_mutex);
        std::unique_ptr<ModuleNode>& slot = _registry[node->ip()];
        if (slot && slot.get() != node)
            _replaced.push_back(std::move(slot));
        slot.reset(node);
        ++_registry_generation;
    }
    add_module(node);
}

void FenrowManager::unregister_module(ModuleNode* node)
{
    if (!node)
        return;
    // Out of the registry before its modules go: the server thread adopts
    // every registered board that has none, and would make them again.
    // Kept, like a replaced node: the server thread may hold the pointer it
    // looked up a moment ago.
    {
        std::lock_guard<std::mutex> lock(_registry_mutex);
        auto it = _registry.find(node->ip());
        if (it == _registry.end() || it->second.get() != node)
            return;
        _replaced.push_back(std::move(it->second));
        _registry.erase(it);
        ++_registry_generation;
    }
    {
        Ostrel::ostream log(Ostrel::LOG_INFO);
        log << "Unregister module " << node->ip() << std::endl;
    }
    // The hooks and the pending-command cleanup run outside the registry lock.
    remove_module(node);
    _pending.remove_commands_from_node(node);
}

ModuleNode* FenrowManager::get_module(const std::string& ip)
{
    std::lock_guard<std::mutex> lock(_registry_mutex);
    auto it = _registry.find(ip);
    return it == _registry.end() ? nullptr : it->second.get();
}

ModuleNode* FenrowManager::sender_node(const std::string& ip)
{
    if (!on_server_thread())
        return get_module(ip);
    // Read first: a change after it makes the next call look again.
    const unsigned long generation = _registry_generation.load();
    // On the server thread the lookup is cached by address and registry generation. Consecutive
    // datagrams from one board cost no lock until a register or unregister bumps the generation.
    if (generation != _sender_generation || ip != _sender_ip) {
        _sender = get_module(ip);
        _sender_ip = ip;
        _sender_generation = generation;
    }
    return _sender;
}

// A snapshot of the pointers. The nodes stay owned by the registry or by _replaced.
std::vector<ModuleNode*> FenrowManager::modules()
{
    std::lock_guard<std::mutex> lock(_registry_mutex);
    std::vector<ModuleNode*> out;
    out.reserve(_registry.size());
    for (auto& entry : _registry)
        out.push_back(entry.second.get());
    return out;
}

void FenrowManager::remove_pending_commands(ModuleNode* node)
{
    _pending.remove_commands_from_node(node);
}

void FenrowManager::add_conf_module(ModuleParser* parser)
{
    std::lock_guard<std::mutex> lock(_parsers_mutex);
    _parsers.push_back(parser);
}

void FenrowManager::remove_conf_module(ModuleParser* parser)
{
    std::lock_guard<std::mutex> lock(_parsers_mutex);
    _parsers.erase(std::remove(_parsers.begin(), _parsers.end(), parser), _parsers.end());
}

std::vector<ModuleParser*> FenrowManager::conf_modules()
{
    std::lock_guard<std::mutex> lock(_parsers_mutex);
    // Returns a copy taken under the lock, so callers can walk it while parsers are added or
    // removed.
    return _parsers;
}

ModuleParser* FenrowManager::find_conf_module(const std::string& name)
{
    std::lock_guard<std::mutex> lock(_parsers_mutex);
    // Null entries are skipped rather than dereferenced.
    auto it = std::find_if(_parsers.begin(), _parsers.end(),
                           [&name](const ModuleParser* p) { return p && p->get_id() == name; });
    return it == _parsers.end() ? nullptr : *it;
}

// Fails for an unknown board or an encoding longer than one datagram. While a CommandBatch is
// collecting for this manager, the bytes go to it and 0 is returned without sending anything.
int FenrowManager::send_command(const std::string& ip, const BasePacket& packet)
{
    if (!get_module(ip)) {
        Ostrel::ostream log(Ostrel::LOG_INFO);
        log << "Node %s not known" << ip << std::endl;
        return -1;
    }
    std::vector<std::uint8_t> bytes = convert_packet(packet);
    if (bytes.size() > MAX_DATAGRAM) {
        Ostrel::ostream log(Ostrel::LOG_ERROR);
        log << "Command of " << bytes.size() << " bytes for " << ip << " does not fit one datagram" << std::endl;
        return -1;
    }
    if (CommandBatch* batch = CommandBatch::collecting(this)) {
        batch->add(ip, std::move(bytes));
        return 0;
    }
    return send_bytes(ip, bytes);
}

int FenrowManager::send_bytes(const std::string& ip, const std::vector<std::uint8_t>& bytes,
                              std::shared_ptr<CommandWatch> watch)
{
    ModuleNode* node = get_module(ip);
    if (!node) {
        Ostrel::ostream log(Ostrel::LOG_INFO);
        log << "Node %s not known" << ip << std::endl;
        return -1;
    }
    // The pending-command tracker sends the bytes and reports the result.
    return _pending.send_command(node, bytes.size(), bytes.data(), std::move(watch));
}

int FenrowManager::send_daq_command(int stream, bool start, ModuleNode* node, std::shared_ptr<CommandWatch> watch)
{
    if (!node)
        return -1;
    // Without a watch the command goes through send_command and may join a batch. With a watch it
    // goes straight to send_bytes, so the watch follows this one command.
    const StartStopPacket packet(static_cast<unsigned>(stream), start, 255);
    if (!watch)
        return send_command(node->ip(), packet);
    return send_bytes(node->ip(), convert_packet(packet), std::move(watch));
}

int FenrowManager::wait_for_command_completion(int milliseconds, const std::atomic<bool>* cancel)
{
    return _pending.wait(milliseconds, cancel);
}

std::string FenrowManager::node2name(const ModuleNode* node, int stream)
{
    if (!node)
        return std::string();
    return node2name(node->ip(), stream);
}

std::string FenrowManager::node2name(const std::string& ip, int stream)
{
    const std::size_t dot = ip.rfind('.');
    errno = 0;
    const long long last = std::strtoll(ip.c_str() + (dot == std::string::npos ? 0 : dot + 1), nullptr, 10);
    // Names become int module ids: a name read from a configuration need
    // not be an address, and one whose id would not fit is none.
    const long long id = last * 10 + stream;
    if (errno == ERANGE || last > INT_MAX / 10 || last < INT_MIN / 10 || id > INT_MAX || id < INT_MIN)
        return std::string();
    return std::to_string(id);
}

// True for a board already left to another manager. The first time another element claims it, the
// board is added to the left set and logged. If another call inserted it first, it is only
// reported as left, without a second log.
bool FenrowManager::named_elsewhere(const std::string& element, const std::string& ip)
{
    if (left_alone(ip))
        return true;
    // A board the configuration names for both is this manager's too.
    xmlNodePtr other = other_board_element(element, ip);
    if (!other || find_board_element(element, ip))
        return false;
    {
        std::lock_guard<std::mutex> lock(_left_mutex);
        if (!_left.insert(ip).second)
            return true;
    }
    Ostrel::ostream log(Ostrel::LOG_INFO);
    log << "Board " << ip << " answers, but the configuration names it in a \""
        << reinterpret_cast<const char*>(other->name) << "\" element (line " << xmlGetLineNo(other)
        << "), not a \"" << element << "\" one: it is left to that element's manager" << std::endl;
    return true;
}

bool FenrowManager::left_alone(const std::string& ip)
{
    std::lock_guard<std::mutex> lock(_left_mutex);
    return _left.count(ip) != 0;
}

// Relaxed counters: each reason is counted on its own, with no ordering against other data.
void FenrowManager::count_drop(DropReason reason)
{
    _drops[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t FenrowManager::dropped(DropReason reason) const
{
    return _drops[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
}

std::uint64_t FenrowManager::dropped() const
{
    // The total includes the datagrams the server dropped at the socket (empty or too long),
    // besides the reasons counted here.
    std::uint64_t total = socket_drop_count();
    for (const auto& d : _drops)
        total += d.load(std::memory_order_relaxed);
    return total;
}

// Converts the datagram's words to host order in place, before handle_request reads them as words.
void FenrowManager::filter(std::uint8_t* bytes, int count)
{
    words_to_host(bytes, static_cast<std::size_t>(count));
}

// The count is in bytes. Fewer than 4 bytes leave no head and code words, and a wrong head word
// ends handling; both are counted and logged. Every datagram that passes is reported to the
// pending commands. A registered sender that was silent, or whose commands were waiting, is logged
// as back.
void FenrowManager::handle_request(const std::string& ip, int port, std::uint16_t* words, int count)
{
    if (count < 4) {
        count_drop(DropReason::short_datagram);
        Ostrel::ostream log(Ostrel::LOG_ERROR);
        log << "Short packet of " << count << " bytes from " << ip << ":" << port << std::endl;
        return;
    }
    if (!head_ok(words[0])) {
        count_drop(DropReason::wrong_head);
        Ostrel::ostream log(Ostrel::LOG_ERROR);
        log << "Wrong packet from " << ip << ":" << port << "[ "
            << dump_packet(words, static_cast<std::size_t>(std::min(count, 16))) << std::endl;
        return;
    }
    const int code = words[1] & CODE_MASK;
    const bool commands_back = _pending.heard_from(ip);
    ModuleNode* sender = sender_node(ip);
    if (sender) {
        const double silent_for = sender->end_silence();
        if (silent_for >= 0 || commands_back)
            heard_again(sender, silent_for >= 0 ? silent_for : sender->last_seen(), code);
    }
    // An acknowledgement of a command, where codes 0 and knock are not commands, needs a third
    // word whose low byte carries the board's error. Only an error-free acknowledgement from a
    // registered board removes the pending command.
    if ((words[1] & ACK_FLAG) && code != 0 && code != CMD_KNOCK) {
        if (count < 6) {
            count_drop(DropReason::short_ack);
            Ostrel::ostream log(Ostrel::LOG_ERROR);
            log << "Short acknowledgement of " << count << " bytes from " << ip << ":" << port << std::endl;
            return;
        }
        if (ModuleNode* node = get_module(ip)) {
            const int error = words[2] & 0xFF;
            if (error) {
                Ostrel::ostream log(Ostrel::LOG_ERROR);
                log << "ACK packet (code=" << std::hex << (words[1] & 0xFF) << std::dec << ")  with error: " << error
                    << std::endl;
                log << "\torigin: " << ip << ":" << port << std::endl;
            } else {
                // What the board sent before it took the command reaches
                // its queues first: whoever waits for the command (a run's
                // end for its stop) finds it there.
                if (on_server_thread())
                    end_of_batch();
                _pending.remove_command(node, words, count);
            }
        }
    }
    // A board sends its events to the manager whose knock it heard first.
    if (!sender && code == DATA_PACKET && !(words[1] & ACK_FLAG) && hand_over(ip, words, count))
        return;
    take_request(ip, port, words, count);
}

// Visits the running FenrowManagers other than this one, stopping at the first for which fn
// returns true.
bool FenrowManager::each_other(const std::function<bool(FenrowManager&)>& fn)
{
    return each_running([&](DAQServer& server) {
        auto* other = dynamic_cast<FenrowManager*>(&server);
        return other && other != this && fn(*other);
    });
}

bool FenrowManager::hand_over(const std::string& ip, std::uint16_t* words, int count)
{
    const bool taken = each_other([&](FenrowManager& other) {
        ModuleNode* node = other.get_module(ip);
        if (!node)
            return false;
        // Runs on this manager's thread, so the other manager's batch_time() gives the current
        // time for the stamp.
        other.take_known_datagram(node, words, count);
        return true;
    });
    if (taken)
        _handed_over.fetch_add(1, std::memory_order_relaxed);
    return taken;
}

bool FenrowManager::others_caught_up(double seconds)
{
    // Every one of them: a board's first events may still wait at the
    // socket of one that has handed nothing over yet.
    std::vector<CatchUp> waits;
    // Every catch-up is asked for before any is waited on, so all of them run against one shared
    // deadline.
    each_other([&](FenrowManager& other) {
        waits.push_back(other.catch_up());
        return false;
    });
    const auto deadline = std::chrono::steady_clock::now()
                          + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    bool all = true;
    // The wait comes first in the expression, so each one is waited on even after an earlier one
    // has failed.
    for (const CatchUp& wait : waits)
        all = wait.wait_until(deadline) && all;
    return all;
}

std::map<int, DAQServer::Losses> FenrowManager::others_losses()
{
    std::map<int, Losses> out;
    each_other([&](FenrowManager& other) {
        // Keyed by port, which others_lost_since matches against.
        out[other.get_port()] = other.losses();
        return false;
    });
    return out;
}

std::uint64_t FenrowManager::others_lost_since(const std::map<int, Losses>& before, std::vector<std::string>& said)
{
    std::uint64_t total = 0;
    each_other([&](FenrowManager& other) {
        auto was = before.find(other.get_port());
        // Only managers that have taken handed-over datagrams and have an earlier count are
        // judged. Their new losses are added to the total and described in said.
        if (other.handed_over() == 0 || was == before.end())
            return false;
        const Losses lost = other.losses().since(was->second);
        if (lost.total()) {
            total += lost.total();
            said.push_back("at port " + std::to_string(other.get_port()) +
                           ", another board manager's, which boards of this one send their events to: " +
                           other.loss_text(lost));
        }
        return false;
    });
    return total;
}

// An unregistered board is created through find_module (a null result refuses it), then registered
// with the firmware of its knock reply, or 0, and flagged as new. Known or new, the datagram is
// then taken as one from a known board.
ModuleNode* FenrowManager::take_board_datagram(const std::string& ip, int port, std::uint16_t* words, int count,
                                               bool& is_new)
{
    is_new = false;
    ModuleNode* node = sender_node(ip);
    if (!node) {
        node = find_module(ip, fenrow_net::board_port());
        if (!node)
            return nullptr;
        // Only a knock reply carries the firmware word; any other first
        // datagram leaves it 0 until the next knock is answered.
        std::uint32_t firmware = 0;
        if ((words[1] & CODE_MASK) == CMD_KNOCK)
            knock_firmware(words, static_cast<std::size_t>(count), firmware);
        {
            Ostrel::ostream log(Ostrel::LOG_INFO);
            log << "Found module @ " << ip << ":" << port << ". Firmware " << std::hex << firmware << std::dec
                << std::endl;
        }
        register_module(node);
        node->set_firmware(firmware);
        is_new = true;
    }
    take_known_datagram(node, words, count);
    return node;
}

void FenrowManager::take_known_datagram(ModuleNode* node, std::uint16_t* words, int count)
{
    // Stamps the node with the batch's time, which the silence checks and knock judging measure
    // against.
    node->registered(batch_time());
    const int code = words[1] & CODE_MASK;
    std::uint32_t firmware = 0;
    // A knock reply updates the firmware only when the word could be read; data goes to
    // process_data.
    if (code == CMD_KNOCK && knock_firmware(words, static_cast<std::size_t>(count), firmware))
        node->set_firmware(firmware);
    else if (code == DATA_PACKET)
        process_data(node, words, count);
}

bool FenrowManager::check_data_packet(const ModuleNode* node, const std::uint16_t* words, int count,
                                      DataPacket& out)
{
    DataFault fault = decode_data_packet(words, static_cast<std::size_t>(count), out);
    // Streams in the header count from 1, while the node's streams are looked up from 0.
    if (fault == DataFault::none && !node->find_stream(out.header.stream - 1))
        fault = DataFault::bad_stream;
    if (fault == DataFault::none)
        return true;

    // Every fault is counted under its own reason and logged as an error, except no_hits, which is
    // logged at protocol detail.
    Ostrel::ostream log(Ostrel::LOG_ERROR);
    switch (fault) {
    case DataFault::short_header:
        count_drop(DropReason::data_short);
        log << "Fenrow::process_data: data packet of " << count << " bytes from " << node->ip()
            << " is shorter than its header" << std::endl;
        break;
    case DataFault::not_data:
        count_drop(DropReason::data_not_data);
        log << "Fenrow::process_data: not a data block" << std::endl;
        break;
    case DataFault::bad_stream:
        count_drop(DropReason::data_stream);
        log << "Fenrow::process_data: board " << node->ip() << " has no stream " << out.header.stream << std::endl;
        break;
    case DataFault::bad_mode:
        count_drop(DropReason::data_mode);
        log << "Unknown readout mode " << out.header.mode << std::endl;
        break;
    case DataFault::no_hits:
        // Empty events are normal in sparse mode: detail only.
        count_drop(DropReason::data_no_hits);
        log << Ostrel::loglevel(Ostrel::LOG_PROTOCOL) << "Fenrow::process_data: sparse packet without hits"
            << std::endl;
        break;
    case DataFault::past_end:
        count_drop(DropReason::data_past_end);
        log << "Fenrow::process_data: data tail at word " << out.tail << " lies past the end of a packet of "
            << count / 2 << " words from " << node->ip() << std::endl;
        break;
    case DataFault::wrong_tail:
        count_drop(DropReason::data_tail);
        log << "Wrong data tail " << std::hex << out.tail_word << " != " << PACKET_TAIL << std::dec << std::endl;
        break;
    case DataFault::none:
        break;
    }
    return false;
}

ModuleNode* FenrowManager::find_module(const std::string& ip, int port)
{
    // Creates a node for the board's address and port; register_module then takes ownership of it.
    return new ModuleNode(ip, port);
}

void FenrowManager::add_module(ModuleNode*)
{
}

void FenrowManager::remove_module(ModuleNode*)
{
}

// These hooks do nothing here; derived managers give them their work.
void FenrowManager::take_request(const std::string&, int, std::uint16_t*, int)
{
}

void FenrowManager::process_data(ModuleNode*, std::uint16_t*, int)
{
}

void FenrowManager::board_back(ModuleNode*, int)
{
}

xmlNodePtr find_board_element(const std::string& element, const std::string& ip)
{
    std::vector<xmlNodePtr> nodes;
    ConfigParser::theConfig()->get_node("//modules/" + element + "[@name='" + ip + "']", nodes);
    return nodes.empty() ? nullptr : nodes.front();
}

ElementNumber element_number(xmlNodePtr element, const std::string& name, int def)
{
    ElementNumber out;
    out.value = def;
    ConfigParser* config = ConfigParser::theConfig();
    // Without the element or child the default comes back, with no text and no line.
    xmlNodePtr child = element ? config->find_element(element, name) : nullptr;
    if (!child)
        return out;
    out.text = trim_str(config->get_node_value(child));
    out.line = xmlGetLineNo(child);
    const std::string& text = out.text;
    // Only an optional sign followed by digits is parsed here: "-12" gives -12, and out-of-range
    // text clamps to LLONG_MIN or LLONG_MAX. Anything else, "+" alone or "0x10", goes to the
    // configuration's own int reading with the default.
    const std::size_t sign = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (text.size() > sign && text.find_first_not_of("0123456789", sign) == std::string::npos) {
        errno = 0;
        out.value = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == ERANGE)
            out.value = text[0] == '-' ? LLONG_MIN : LLONG_MAX;
    } else {
        out.value = config->get_value<int>(element, name, def);
    }
    return out;
}

xmlNodePtr other_board_element(const std::string& element, const std::string& ip)
{
    ConfigParser* config = ConfigParser::theConfig();
    std::vector<xmlNodePtr> nodes;
    // Any element under modules with this name, whatever its tag.
    config->get_node("//modules/*[@name='" + ip + "']", nodes);
    // An element inside a section's content is that section's, and names
    // no board.
    for (xmlNodePtr n : nodes)
        if (element != reinterpret_cast<const char*>(n->name) && n->parent && !config->is_section_content(n->parent))
            return n;
    return nullptr;
}

xmlNodePtr new_board_element(const std::string& element, const std::string& ip, int port)
{
    ConfigParser* config = ConfigParser::theConfig();
    // With no configuration loaded, no element is made.
    if (!config->root())
        return nullptr;
    xmlNodePtr modules = config->get_module_node();
    // The modules section is created when the configuration has none.
    if (!modules)
        modules = config->create_section("modules");
    xmlNodePtr board = config->create_element(modules, element);
    config->set_attribute<std::string>(board, "name", ip);
    config->set_attribute<int>(board, "address", port);
    config->set_attribute<std::string>(board, "interface", "em1");
    return board;
}
