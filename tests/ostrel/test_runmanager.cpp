// Run managers driving modules through runs on their own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/TestUtil.h"
#include "ostrel/Ostrel.h"

using namespace Ostrel;

namespace {

// Records which hook ran, in order, from any thread.
struct Journal {
    // Guards `lines`. Each accessor locks it, because module hooks run on the run thread while the
    // test thread reads the journal.
    std::mutex m;
    std::vector<std::string> lines;
    void add(const std::string& s)
    {
        std::lock_guard<std::mutex> l(m);
        lines.push_back(s);
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> l(m);
        // Returns a copy, so the caller can scan it after the lock is released while hooks keep
        // appending.
        return lines;
    }
    size_t count(const std::string& s)
    {
        std::lock_guard<std::mutex> l(m);
        // Counts exact matches only. For example, after one pause `count("31.Pause")` is 1.
        size_t n = 0;
        for (auto& x : lines)
            n += x == s;
        return n;
    }
};

// Builds an 8-byte block: bytes 0–3 hold the module number and bytes 4–7 the counter, in native
// byte order. `RecordingManager::writeData` reads the counter back from offset 4. For example,
// `make_block(21, 7)` is recorded as 7 under "21".
ModuleData* make_block(int module, unsigned counter)
{
    ModuleData* d = ModuleData::new_block(8);
    std::memcpy(d->data(), &module, 4);
    std::memcpy(d->data() + 4, &counter, 4);
    return d;
}

// A module whose events come from another thread through a DataQueue, like a
// network board.
class QueueModule : public Module {
public:
    // The argument `1u << 20` goes to the `DataQueue` constructor.
    QueueModule(const DAQid& id, Journal& j) : Module(id), journal(j), queue(1u << 20) {}
    // Empties the queue in the module's own destructor, before its members are destroyed.
    ~QueueModule() override { queue.clear(); }

    // Each hook appends "<id>.<hook>" to the journal and returns 0. The tests check the order of
    // these lines, such as "11.Start" before "rm.EndOfRun".
    int PrepareForRun() override { return log("PrepareForRun"); }
    int Start(int run) override
    {
        // Kept so the test can check that `set_run_number(17)` reached the module's `Start`.
        last_run = run;
        return log("Start");
    }
    int Stop(int) override { return log("Stop"); }
    int Pause() override { return log("Pause"); }
    int Continue() override { return log("Continue"); }
    int Reset() override { return log("Reset"); }
    int GetReady() override { return log("GetReady"); }
    // The board makes nothing on a trigger; its events arrive only through `push` from another
    // thread.
    int Trigger() override { return 0; }
    int flush() override { return log("flush"); }
    bool hasData() override { return queue.condition(); }
    ModuleData* getData() override
    {
        // Counts reads made while the queue was empty. The tests expect 0, meaning the manager
        // reads only after `hasData` said yes.
        if (!queue.condition())
            empty_reads++;
        try {
            return queue.get_event(-1);
        } catch (const DataQueueDie&) {
            return nullptr;
        }
    }
    void push(ModuleData* d)
    {
        queue.push_event(d);
        // `push` consumes the caller's reference: once the queue has the block, the reference that
        // `new_block` gave is dropped. Callers hand the block over and keep none of their own.
        d->dec_ref();
    }

    Journal& journal;
    DataQueue queue;
    std::atomic<int> empty_reads{0};
    int last_run = -1;

private:
    int log(const char* what)
    {
        journal.add(get_id().str() + "." + what);
        return 0;
    }
};

// A module that makes one event for every trigger.
class TriggeredModule : public QueueModule {
public:
    using QueueModule::QueueModule;
    int Trigger() override
    {
        // One block per trigger with counters 0, 1, 2, …, so the test can check each written
        // counter against its index.
        push(make_block(get_id().to_int(), next++));
        return 0;
    }
    unsigned next = 0;
};

class RecordingManager : public RunManager {
public:
    RecordingManager(const DAQid& id, Journal& j) : RunManager(id), journal(j) {}
    // `shutdown` runs here, while this object's journal, counters and map still exist.
    ~RecordingManager() override { shutdown(); }

    void PrepareForRun() override
    {
        journal.add("rm.PrepareForRun");
        RunManager::PrepareForRun();
    }
    void Start() override
    {
        journal.add("rm.Start");
        RunManager::Start();
    }
    void Stop() override
    {
        // Journals before and after the base `Stop`, so the test can check that module Stop and
        // flush lines fall between "rm.Stop" and "rm.Stopped".
        journal.add("rm.Stop");
        RunManager::Stop();
        journal.add("rm.Stopped");
    }
    // Only journals; the base `EndOfRun` is not called.
    void EndOfRun() override { journal.add("rm.EndOfRun"); }
    int EndOfEvent() override
    {
        // Counted per event; with a limit of 200 the test expects 200.
        ++events_ended;
        return 0;
    }
    int writeData(const DAQid& id, ModuleData* d) override
    {
        // `writeData` runs on the run thread while the test calls `get_written`, so both lock `m`.
        // The counter is read from offset 4 of `make_block`'s layout and filed under the module id
        // before the base writes the block.
        std::lock_guard<std::mutex> l(m);
        unsigned counter;
        std::memcpy(&counter, d->data() + 4, 4);
        written[id.str()].push_back(counter);
        return RunManager::writeData(id, d);
    }
    std::map<std::string, std::vector<unsigned>> get_written()
    {
        // Returns a copy taken under the lock.
        std::lock_guard<std::mutex> l(m);
        return written;
    }

    Journal& journal;
    std::atomic<int> events_ended{0};
    std::mutex m;
    std::map<std::string, std::vector<unsigned>> written;
};

// A monitor queue whose thread counts the events it sees.
class CountingMonitor : public DataQueue {
public:
    CountingMonitor() : DataQueue(100000) {}
    ~CountingMonitor() override { stop(); }
    int user_run(ModuleData*) override
    {
        // Runs on the monitor queue's own thread for every block it receives.
        ++seen;
        return 1;
    }
    std::atomic<int> seen{0};
};

struct RunStateRecorder : Observer {
    std::mutex m;
    std::vector<int> states;
    void update(Observable*, Argument* a) override
    {
        // Records only run-state arguments; notifications of any other type are ignored.
        if (auto* s = dynamic_cast<Arg<RunState::StatusType>*>(a)) {
            std::lock_guard<std::mutex> l(m);
            states.push_back(s->get_value());
        }
    }
};

bool wait_inactive(RunManager& rm, double seconds = 10)
{
    // True as soon as the manager is no longer active, false if that does not happen within
    // `seconds` (default 10).
    return testutil::wait_until([&] { return !rm.isActive(); }, seconds);
}

} // namespace

TEST(RunManager, TwoModulesThroughAWholeRun)
{
    Journal j;
    QueueModule board("11", j);
    TriggeredModule internal("12", j);
    RecordingManager rm("rm.test.1", j);
    auto* monitor = new CountingMonitor();
    // The manager is handed the monitor here.
    rm.set_monitor(monitor);
    rm.addModule(&board);
    rm.addModule(&internal);
    ASSERT_EQ(rm.countModules(), 2);
    RunStateRecorder states;
    rm.get_status().addObserver(&states);
    // With 200 events at most, the internal module decides when the run ends; the board's 150 are
    // only partly consumed.
    rm.set_run_number(17);
    rm.set_max_events(200);

    // The board produces from another thread while the run goes on.
    std::atomic<bool> produce{true};
    std::thread producer([&] {
        // Stops after 150 blocks, or earlier once the run is over and `produce` is cleared.
        for (unsigned i = 0; i < 150 && produce; ++i) {
            board.push(make_block(11, i));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    // The run may be over by the time this thread looks (its 200 internal
    // events take no time); the states it went through say it ran.
    DAQmanager::theDAQmanager()->startRunManager(&rm);
    ASSERT_TRUE(wait_inactive(rm));
    // Cleared only after the run ended, so the board may still push blocks that no run reads.
    produce = false;
    producer.join();

    // Every event reached writeData exactly once, in order, and the monitor.
    auto written = rm.get_written();
    EXPECT_EQ(rm.get_event_number(), 200u);
    const auto& w12 = written["12"];
    // At least 200, then checked to run 0, 1, 2, … without gaps or repeats.
    ASSERT_GE(w12.size(), 200u);
    for (unsigned i = 0; i < w12.size(); ++i)
        ASSERT_EQ(w12[i], i);
    const auto& w11 = written["11"];
    for (unsigned i = 0; i < w11.size(); ++i)
        ASSERT_EQ(w11[i], i);
    EXPECT_EQ(board.empty_reads.load(), 0);
    EXPECT_EQ(internal.empty_reads.load(), 0);
    const size_t blocks = w11.size() + w12.size();
    // The monitor thread can lag behind `writeData`, so this waits up to 5 s for it to have seen
    // every block both modules wrote.
    EXPECT_TRUE(testutil::wait_until([&] { return monitor->seen.load() == static_cast<int>(blocks); }, 5));
    EXPECT_EQ(rm.get_status().n_trigger(), 200u);
    EXPECT_EQ(rm.get_status().n_written(), 200u);
    EXPECT_DOUBLE_EQ(rm.get_status().eff(), 100.0);
    EXPECT_EQ(rm.events_ended.load(), 200);
    EXPECT_EQ(internal.last_run, 17);

    // Hooks in the documented order.
    auto lines = j.get();
    // Index of the first line equal to `s`, or -1 if it is absent; an absent line therefore sorts
    // before every present one.
    auto pos = [&](const std::string& s) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == s)
                return static_cast<long>(i);
        return -1L;
    };
    EXPECT_LT(pos("rm.PrepareForRun"), pos("11.PrepareForRun"));
    EXPECT_LT(pos("12.PrepareForRun"), pos("rm.Start"));
    EXPECT_LT(pos("rm.Start"), pos("11.Start"));
    EXPECT_LT(pos("11.Start"), pos("rm.EndOfRun"));
    EXPECT_LT(pos("rm.EndOfRun"), pos("rm.Stop"));
    EXPECT_LT(pos("rm.Stop"), pos("11.Stop"));
    EXPECT_LT(pos("12.Stop"), pos("12.flush"));
    EXPECT_LT(pos("12.flush"), pos("rm.Stopped"));

    {
        std::lock_guard<std::mutex> l(states.m);
        // The whole sequence of states one run passes through, starting from Ready.
        std::vector<int> expect = {RunState::Starting, RunState::Running, RunState::Stopping,
                                   RunState::Stopped, RunState::Ready};
        EXPECT_EQ(states.states, expect);
    }
    rm.get_status().removeObserver(&states);
    EXPECT_EQ(DAQmanager::theDAQmanager()->countActiveRunManager(), 0);
}

TEST(RunManager, StopWritesWaitingEventsAndLimits)
{
    Journal j;
    QueueModule board("21", j);
    RecordingManager rm("rm.test.2", j);
    rm.addModule(&board);
    // 50 events wait before the run; a limit of 30 writes 30 of them.
    for (unsigned i = 0; i < 50; ++i)
        board.push(make_block(21, i));
    // Of the 50 waiting blocks, 30 are written and 20 stay queued, as the next two checks show.
    rm.set_max_events(30);
    rm.Activate();
    ASSERT_TRUE(wait_inactive(rm));
    EXPECT_EQ(rm.get_written()["21"].size(), 30u);
    EXPECT_EQ(board.queue.count(), 20u);

    // Without a limit, a stop request writes what waits and nothing is lost.
    rm.set_max_events(0);
    rm.Activate();
    ASSERT_TRUE(testutil::wait_until([&] { return rm.get_written()["21"].size() == 50u; }, 5));
    for (unsigned i = 50; i < 60; ++i)
        board.push(make_block(21, i));
    // A stop request must still write the 10 blocks pushed just before it, bringing the total to
    // 60 counters, 0 through 59, in order.
    rm.PrepareToStop(true);
    ASSERT_TRUE(wait_inactive(rm));
    const auto w = rm.get_written()["21"];
    ASSERT_EQ(w.size(), 60u);
    for (unsigned i = 0; i < w.size(); ++i)
        EXPECT_EQ(w[i], i);
}

TEST(RunManager, DurationPauseContinueAndReset)
{
    Journal j;
    TriggeredModule m("31", j);
    RecordingManager rm("rm.test.3", j);
    rm.addModule(&m);
    // The run ends by itself after 0.3 s; 0.29 below allows for timer rounding.
    rm.set_run_duration(0.3);
    DAQTimer t;
    t.start();
    rm.Activate();
    ASSERT_TRUE(wait_inactive(rm));
    EXPECT_GE(t.elapsed(), 0.29);
    EXPECT_GE(rm.get_status().time(), 0.29);
    EXPECT_GT(rm.get_status().n_trigger(), 0u);
    // The module's run state follows the commands it carried out.
    EXPECT_EQ(m.get_status().get_status(), RunState::Ready);

    rm.set_run_duration(0);
    rm.Activate();
    ASSERT_TRUE(testutil::wait_until([&] { return rm.get_status().get_status() == RunState::Running; }, 5));
    EXPECT_EQ(m.get_status().get_status(), RunState::Running);
    rm.Pause();
    ASSERT_TRUE(testutil::wait_until([&] { return rm.get_status().get_status() == RunState::Paused; }, 5));
    EXPECT_EQ(m.get_status().get_status(), RunState::Paused);
    // While paused, the event number must stay at this value through a 50 ms sleep.
    const unsigned long frozen = rm.get_event_number();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rm.get_event_number(), frozen);
    rm.Continue();
    ASSERT_TRUE(testutil::wait_until([&] { return rm.get_event_number() > frozen; }, 5));
    EXPECT_EQ(j.count("31.Pause"), 1u);
    EXPECT_EQ(j.count("31.Continue"), 1u);

    // A stop while paused ends the run too.
    rm.Pause();
    ASSERT_TRUE(testutil::wait_until([&] { return rm.get_status().get_status() == RunState::Paused; }, 5));
    // Deactivating a paused run must end it just as it ends a running one.
    rm.deActivate();
    ASSERT_TRUE(wait_inactive(rm));
    // The module's Reset is journaled after the manager goes inactive, so the test waits for it.
    ASSERT_TRUE(testutil::wait_until([&] { return j.count("31.Reset") == 1; }, 5));
    EXPECT_TRUE(testutil::wait_until([&] { return rm.get_status().get_status() == RunState::NotReady; }, 5));
    EXPECT_EQ(m.get_status().get_status(), RunState::NotReady);

    rm.GetReady();
    EXPECT_TRUE(testutil::wait_until([&] { return rm.get_status().isReady(); }, 5));
    EXPECT_EQ(j.count("31.GetReady"), 1u);
    EXPECT_TRUE(m.get_status().isReady());
}

TEST(RunManager, ExternalTriggerGatesEachCycle)
{
    struct Gate : DAQTrigger {
        std::atomic<int> allowed{0};
        // Each call uses up one credit and lets a cycle through. Without credit it sleeps 1 ms
        // before refusing, so the run thread does not spin.
        bool operator()() override
        {
            if (allowed.load() > 0) {
                --allowed;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return false;
        }
    } gate;
    Journal j;
    TriggeredModule m("41", j);
    RecordingManager rm("rm.test.4", j);
    rm.addModule(&m);
    DAQmanager::theDAQmanager()->set_trigger(&gate);
    rm.Activate();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // No credit has been given yet, so no events happened in 30 ms.
    EXPECT_EQ(rm.get_event_number(), 0u);
    gate.allowed = 5;
    EXPECT_TRUE(testutil::wait_until([&] { return rm.get_event_number() == 5u; }, 5));
    // A further 30 ms shows that no event runs beyond the 5 credits.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(rm.get_event_number(), 5u);
    rm.PrepareToStop(true);
    ASSERT_TRUE(wait_inactive(rm));
    // The trigger is set on the global `DAQmanager`, so it is cleared again for later tests.
    DAQmanager::theDAQmanager()->set_trigger(nullptr);
}

TEST(RunManager, ManagerRegistryNoticesAndModuleMoves)
{
    struct NoticeRecorder : Observer {
        std::mutex m;
        std::vector<std::pair<int, std::string>> notices;
        void update(Observable*, Argument* a) override
        {
            auto* n = dynamic_cast<Arg<DAQmanager::Notice>*>(a);
            if (!n)
                return;
            std::string id;
            // The second member of a notice is an object pointer; when it is null the id stays
            // empty.
            if (n->get_value().second)
                id = reinterpret_cast<DAQObject*>(n->get_value().second)->get_id().str();
            std::lock_guard<std::mutex> l(m);
            notices.emplace_back(n->get_value().first, id);
        }
    } rec;
    DAQmanager* mgr = DAQmanager::theDAQmanager();
    mgr->addObserver(&rec);
    Journal j;
    {
        TriggeredModule m("51", j);
        EXPECT_EQ(mgr->find_module("51"), &m);
        auto* a = new RecordingManager("rm.test.5a", j);
        auto* b = new RecordingManager("rm.test.5b", j);
        EXPECT_EQ(mgr->find_runmanager("rm.test.5a"), a);
        EXPECT_EQ(mgr->RunMmap().count("rm.test.5b"), 1u);
        a->addModule(&m);
        EXPECT_EQ(a->countModules(), 1);
        // local and back
        m.in_local();
        // `in_local` takes the module out of its manager's count, and `in_global` puts it back.
        EXPECT_TRUE(m.is_local());
        EXPECT_EQ(a->countModules(), 0);
        m.in_global();
        EXPECT_EQ(a->countModules(), 1);
        // moved to another manager
        a->deleteModule(&m);
        b->addModule(&m);
        EXPECT_EQ(a->countModules(), 0);
        EXPECT_EQ(b->countModules(), 1);
        // a run manager deleted while holding the module leaves it usable
        delete b;
        EXPECT_EQ(m.get_run_command(), nullptr);
        a->addModule(&m);
        // Deleting through the `DAQmanager` removes the module from every manager and from the
        // lookup map.
        mgr->deleteModule(&m);   // out of every manager and the map
        EXPECT_EQ(a->countModules(), 0);
        EXPECT_EQ(mgr->find_module("51"), nullptr);
        delete a;
    }
    mgr->removeObserver(&rec);
    // Notices arrive in this order: creation of the module and both managers, then b's removal,
    // the module's and a's.
    std::vector<std::pair<int, std::string>> expect = {
        {DAQmanager::nwModule, "51"},       {DAQmanager::nwRunManager, "rm.test.5a"},
        {DAQmanager::nwRunManager, "rm.test.5b"}, {DAQmanager::rmRunManager, "rm.test.5b"},
        {DAQmanager::rmModule, "51"},       {DAQmanager::rmRunManager, "rm.test.5a"}};
    EXPECT_EQ(rec.notices, expect);
}

TEST(RunManager, DeletedWhileRunning)
{
    Journal j;
    TriggeredModule m("61", j);
    auto* rm = new RecordingManager("rm.test.6", j);
    rm->addModule(&m);
    rm->set_monitor(new CountingMonitor());
    rm->Activate();
    ASSERT_TRUE(testutil::wait_until([&] { return rm->get_event_number() > 10; }, 5));
    // The run thread was producing events when the manager was deleted; afterwards the registry,
    // the active count and the module must all show it gone.
    delete rm;   // stops the run and joins its thread first
    EXPECT_EQ(DAQmanager::theDAQmanager()->find_runmanager("rm.test.6"), nullptr);
    EXPECT_EQ(DAQmanager::theDAQmanager()->countActiveRunManager(), 0);
    EXPECT_EQ(m.get_run_command(), nullptr);
}
