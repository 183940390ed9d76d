// The trigger board against a simulated board on loopback: found, given a
// module in "main", configured from its element (or given a new element),
// its settings sent when the module is made ready, and written back.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "BoardConfig.h"
#include "common/TestUtil.h"
#include "fenrow/TriggerBoard.h"
#include "fenrow/TriggerModuleConf.h"
#include "fenrow/streams/FenrowStream.h"
#include "ostrel/DAQmanager.h"
#include "ostrel/RunManager.h"

using namespace fenrow_test;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A trigger board manager that a busy machine holds back: each data packet
// takes it a while, and none goes on while it is held (5 s at most).
class SlowTriggerBoard : public Ostrel::TriggerBoard {
public:
    ~SlowTriggerBoard() override { stop(); }
    std::atomic<bool> held{false};

protected:
    void handle_request(const std::string& ip, int port, std::uint16_t* words, int count) override
    {
        if (count >= 4 && (words[1] & CODE_MASK) == DATA_PACKET) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            testutil::wait_until([&] { return !held; }, 5.0);
        }
        Ostrel::TriggerBoard::handle_request(ip, port, words, count);
    }
};

class TriggerBoards : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("FENROW_TRIGGER_PORT", std::to_string(free_port()).c_str(), 1);
    }
    void TearDown() override { unsetenv("FENROW_TRIGGER_PORT"); }

    // Reads the modules section with a trigger board manager (the one given,
    // else a plain one) as the handler of "trigger", makes "main" and opens
    // the manager.
    void start(const std::string& modules, Ostrel::TriggerBoard* made = nullptr)
    {
        manager = made ? made : new Ostrel::TriggerBoard;
        scope.load("trigger", manager, modules);
        main = scope.make_main();
        manager->set_timing(quick_timing());
        ASSERT_EQ(manager->init_server(), 0);
        manager->start_thread();
    }

    // As start, with a readout board manager beside it as the handler of
    // "fenrow", opened too.
    void start_with_readout(const std::string& modules, Ostrel::TriggerBoard* made = nullptr)
    {
        readout = new OpenFenrow;
        scope.config->register_handler("fenrow", readout);
        readout->set_name("fenrow");
        start(modules, made);
        ASSERT_TRUE(readout->open(quick_timing()));
    }

    std::unique_ptr<fenrow_sim::BoardSim> board(const std::string& address)
    {
        fenrow_sim::BoardSim::Options options;
        options.address = address;
        auto sim = std::make_unique<fenrow_sim::BoardSim>(options);
        return sim->start() ? std::move(sim) : nullptr;
    }

    Ostrel::TriggerModule* wait_module(const std::string& ip, double seconds = 5.0)
    {
        testutil::wait_until([&] { return manager->trigger_module(ip) != nullptr; }, seconds);
        return manager->trigger_module(ip);
    }

    // The readout board 127.0.0.2, which heard the trigger manager's knock
    // first and sends its events to that manager's port, `rate` a second
    // while a run goes on; null when it cannot start.
    std::unique_ptr<fenrow_sim::BoardSim> readout_at_trigger_port(int rate)
    {
        fenrow_sim::BoardSim::Options options;
        options.address = "127.0.0.2";
        options.host_ip = "127.0.0.1";
        options.host_port = manager->get_port();
        auto sim = std::make_unique<fenrow_sim::BoardSim>(options);
        fenrow_sim::DataSpec spec;
        spec.count = 0;
        spec.rate = rate;
        sim->follow_start_stop(spec);
        return sim->start() ? std::move(sim) : nullptr;
    }

    // Both managers (the trigger boards' one as given, else a plain one),
    // with the readout board 127.0.0.2 at the trigger port, `rate` events a
    // second in a run, and the trigger board 127.0.0.7, once each manager has
    // its board; `stream` is the readout board's stream 21.
    void both_boards(int rate, Ostrel::TriggerBoard* made = nullptr)
    {
        ASSERT_NO_FATAL_FAILURE(start_with_readout(
            "<fenrow name=\"127.0.0.2\"><stream name=\"21\" address=\"127.0.0.2\"/></fenrow>"
            "<trigger name=\"127.0.0.7\"/>",
            made));
        readout_board = readout_at_trigger_port(rate);
        ASSERT_TRUE(readout_board);
        trigger_board = board("127.0.0.7");
        ASSERT_TRUE(trigger_board);
        ASSERT_TRUE(wait_registered(*readout, "127.0.0.2"));
        ASSERT_TRUE(wait_module("127.0.0.7"));
        stream = dynamic_cast<Ostrel::FenrowStream*>(Ostrel::DAQmanager::theDAQmanager()->find_module("21"));
        ASSERT_TRUE(stream);
    }

    // Whether the run goes on and the module has had `triggers`, within 10 s.
    bool running_with(Ostrel::FenrowStream& module, std::uint64_t triggers)
    {
        return testutil::wait_until(
            [&] {
                return main->get_status().get_status() == Ostrel::RunState::Running
                       && module.get_status().n_trigger() >= triggers;
            },
            10.0);
    }

    // Whether "main" is back in Ready with nothing pending, within 10 s.
    bool stopped()
    {
        return testutil::wait_until(
            [&] { return main->pending() == 0 && main->get_status().get_status() == Ostrel::RunState::Ready; }, 10.0);
    }

    // The trigger commands the board received.
    std::vector<Bytes> trigger_commands(fenrow_sim::BoardSim& sim)
    {
        std::vector<Bytes> out;
        for (const fenrow_sim::Datagram& d : sim.received(1))
            out.push_back(d.bytes);
        return out;
    }

    NetEnv env;
    LogCapture log;
    ConfigScope scope;
    Ostrel::TriggerBoard* manager = nullptr;   // the configuration's
    OpenFenrow* readout = nullptr;              // the configuration's, if any
    Ostrel::RunManager* main = nullptr;
    // Those of both_boards.
    std::unique_ptr<fenrow_sim::BoardSim> readout_board;
    std::unique_ptr<fenrow_sim::BoardSim> trigger_board;
    Ostrel::FenrowStream* stream = nullptr;
};

TEST_F(TriggerBoards, BoardConfiguredFromItsElementSendsItsSettingsWhenMadeReady)
{
    start("<trigger name=\"127.0.0.7\" xsi:type=\"TriggerBoard\"><majority>3</majority><operation>0</operation>"
          "<mask>1 0 1</mask></trigger>");
    auto* conf = dynamic_cast<Ostrel::TriggerModuleConf*>(scope.config->get_id_handler(71));
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->get_mask(), 5u);
    EXPECT_EQ(conf->get_majority(), 3);
    EXPECT_FALSE(conf->get_operation());

    auto sim = board("127.0.0.7");
    ASSERT_TRUE(sim);
    Ostrel::TriggerModule* module = wait_module("127.0.0.7");
    ASSERT_TRUE(module);
    EXPECT_EQ(module->get_id().str(), "71");
    EXPECT_EQ(module->get_address(), static_cast<unsigned long>(env.board_port));
    ASSERT_TRUE(module->get_node());
    EXPECT_EQ(module->get_node()->port(), env.board_port);
    EXPECT_EQ(module->get_run_command(), &main->run_command());
    EXPECT_EQ(module->get_operation(), 0);
    EXPECT_EQ(module->get_majority(), 3);
    EXPECT_EQ(module->get_mask(), 5u);
    EXPECT_EQ(module->get_par_value<std::vector<double>>("pedestal"), std::vector<double>{0.0});
    EXPECT_EQ(conf->get_module(), module);

    // Nothing is sent until the module is made ready: then one command.
    EXPECT_TRUE(trigger_commands(*sim).empty());
    main->GetReady();
    ASSERT_TRUE(sim->wait_for(1, 1, 5.0));
    EXPECT_EQ(trigger_commands(*sim), (std::vector<Bytes>{{0xCA, 0xFE, 0x47, 0x01, 0x00, 0x03, 0x00, 0x05, 0xAC, 0xAB}}));

    // A changed parameter goes with the next run, before it starts.
    module->set_par<int>("operation", 1);
    module->set_par<unsigned>("mask", 0x81u);
    EXPECT_EQ(module->get_operation(), 1);
    EXPECT_EQ(trigger_commands(*sim).size(), 1u);
    main->set_max_events(1);
    sim->clear_received();
    Ostrel::DAQmanager::theDAQmanager()->startRunManager(main);
    ASSERT_TRUE(sim->wait_for(1, 1, 5.0));
    EXPECT_EQ(trigger_commands(*sim).front(), (Bytes{0xCA, 0xFE, 0x47, 0x01, 0x01, 0x03, 0x00, 0x81, 0xAC, 0xAB}));
    main->PrepareToStop(true);

    // Heard again: no second module.
    const std::uint64_t heard = manager->received_count();
    ASSERT_TRUE(testutil::wait_until([&] { return manager->received_count() >= heard + 2; }, 5.0));
    EXPECT_EQ(log.matching("Registering module 127.0.0.7").size(), 1u);
    EXPECT_EQ(Ostrel::DAQmanager::theDAQmanager()->find_module("71"), module);

    // Saved from the module's values.
    std::string saved;
    EXPECT_TRUE(scope.saved_document_is_valid(&saved)) << saved;
    EXPECT_EQ(scope.text("//modules/trigger/mask"), "1 0 0 0 0 0 0 1 ");
    EXPECT_EQ(scope.text("//modules/trigger/operation"), "1");
    EXPECT_EQ(scope.text("//modules/trigger/majority"), "3");
}

TEST_F(TriggerBoards, BoardWithoutElementGetsOneWithTheSectionsValues)
{
    start("");
    auto sim = board("127.0.0.7");
    ASSERT_TRUE(sim);
    Ostrel::TriggerModule* module = wait_module("127.0.0.7");
    ASSERT_TRUE(module);
    const std::string element = "//modules/trigger[@name='127.0.0.7']";
    ASSERT_TRUE(scope.node(element));
    EXPECT_EQ(scope.attribute(element, "address"), std::to_string(env.board_port));
    EXPECT_EQ(scope.attribute(element, "interface"), "em1");
    EXPECT_EQ(scope.text(element + "/mask"), "0 0 0 0 0 0 0 0 ");
    EXPECT_EQ(scope.text(element + "/majority"), "1");
    EXPECT_EQ(scope.text(element + "/operation"), "0");
    // The section's values reach the module.
    EXPECT_EQ(module->get_operation(), 0);
    EXPECT_EQ(module->get_majority(), 1);
    auto* conf = dynamic_cast<Ostrel::TriggerModuleConf*>(scope.config->get_id_handler(71));
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->get_module(), module);
    EXPECT_TRUE(scope.saved_document_is_valid());
}

TEST_F(TriggerBoards, BoardHeardBeforeMainIsTakenLater)
{
    // The boards' own periods: the next knock is 5 s after the first.
    manager = new Ostrel::TriggerBoard;
    scope.load("trigger", manager, "<trigger name=\"127.0.0.7\"/>");
    auto sim = board("127.0.0.7");
    ASSERT_TRUE(sim);
    ASSERT_EQ(manager->init_server(), 0);
    manager->start_thread();
    ASSERT_TRUE(testutil::wait_until([&] { return manager->dropped(DropReason::board_unknown) >= 1; }, 2.0));
    EXPECT_EQ(manager->get_module("127.0.0.7"), nullptr);
    main = scope.make_main();
    Ostrel::TriggerModule* module = wait_module("127.0.0.7", 1.5);
    ASSERT_TRUE(module);
    EXPECT_EQ(sim->count(CMD_KNOCK), 1u);
    EXPECT_EQ(module->get_run_command(), &main->run_command());
}

TEST_F(TriggerBoards, BoardHeardWhileTheConfigurationIsHeldIsTakenAtTheNextCheck)
{
    // The boards' own periods: the next knock is 5 s after the first, the
    // next check half a second.
    manager = new Ostrel::TriggerBoard;
    scope.load("trigger", manager, "<trigger name=\"127.0.0.7\"/>");
    main = scope.make_main();
    auto sim = board("127.0.0.7");
    ASSERT_TRUE(sim);
    std::unique_lock<std::recursive_mutex> reading(scope.config->document_mutex());
    ASSERT_EQ(manager->init_server(), 0);
    manager->start_thread();
    ASSERT_TRUE(testutil::wait_until([&] { return manager->dropped(DropReason::board_unknown) >= 1; }, 2.0));
    EXPECT_EQ(manager->get_module("127.0.0.7"), nullptr);

    reading.unlock();
    // One second, and a little for a machine under load.
    Ostrel::TriggerModule* module = wait_module("127.0.0.7", 1.5);
    ASSERT_TRUE(module);
    EXPECT_EQ(sim->count(CMD_KNOCK), 1u);
    EXPECT_EQ(module->get_run_command(), &main->run_command());
    EXPECT_EQ(log.matching("Registering module 127.0.0.7").size(), 1u);
}

TEST_F(TriggerBoards, EachManagerTakesOnlyTheBoardsItsConfigurationNamesForIt)
{
    // Both plug-in hooks: a readout board and a trigger board, each named as
    // what it is, each answering both managers' knocks; the readout board
    // also sends data to the trigger boards' port. A second trigger board
    // would give its module the readout stream's name.
    ASSERT_NO_FATAL_FAILURE(start_with_readout(
        "<fenrow name=\"127.0.0.2\"><stream name=\"21\" address=\"127.0.0.2\"/></fenrow>\n<trigger name=\"127.0.0.7\"/>"
        "<trigger name=\"127.0.1.2\"/>"));
    fenrow_sim::BoardSim::Options options;
    options.host_ip = "127.0.0.1";
    options.host_port = std::atoi(getenv("FENROW_TRIGGER_PORT"));
    options.address = "127.0.0.2";
    fenrow_sim::BoardSim stream_board(options);
    options.address = "127.0.1.2";
    fenrow_sim::BoardSim clashing(options);
    ASSERT_TRUE(stream_board.start());
    auto trigger = board("127.0.0.7");
    ASSERT_TRUE(trigger);
    const std::string out = testutil::capture_stdout([&] {
        ASSERT_TRUE(wait_registered(*readout, "127.0.0.2"));
        ASSERT_TRUE(wait_module("127.0.0.7"));
        ASSERT_TRUE(clashing.start());
        const std::size_t knocks = stream_board.count(CMD_KNOCK) + trigger->count(CMD_KNOCK);
        ASSERT_TRUE(testutil::wait_until(
            [&] { return stream_board.count(CMD_KNOCK) + trigger->count(CMD_KNOCK) >= knocks + 8; }, 5.0));
        const std::uint64_t dropped = manager->dropped(DropReason::board_unknown);
        fenrow_sim::DataSpec spec;
        spec.count = 100;
        stream_board.send_data(spec);
        clashing.send_data(spec);
        testutil::wait_until(
            [&] {
                return manager->dropped(DropReason::board_unknown) >= dropped + 100
                       && readout->dropped(DropReason::data_unwanted) >= 100;
            },
            5.0);
    });
    // The readout board's data went to its manager, which has no run to
    // take them.
    EXPECT_EQ(readout->dropped(DropReason::data_unwanted), 100u);
    EXPECT_TRUE(dynamic_cast<Ostrel::FenrowStream*>(Ostrel::DAQmanager::theDAQmanager()->find_module("21")));
    EXPECT_EQ(manager->get_module("127.0.0.2"), nullptr);
    EXPECT_EQ(readout->get_module("127.0.0.7"), nullptr);
    EXPECT_EQ(manager->trigger_module("127.0.0.7")->get_run_command(), &main->run_command());
    // Each said once. A manager that found the configuration busy as a
    // board's answer came takes the board up at its next check: its line
    // may come that much later.
    const std::string left_readout = "Board 127.0.0.2 answers, but the configuration names it in a \"fenrow\" element "
                                     "(line 3), not a \"trigger\" one: it is left to that element's manager";
    const std::string left_trigger = "Board 127.0.0.7 answers, but the configuration names it in a \"trigger\" element "
                                     "(line 4), not a \"fenrow\" one";
    const std::string clash = "There is a module 21 already, stream 1 of board 127.0.0.2: the trigger board "
                              "127.0.1.2 gets none";
    for (const std::string& line : {left_readout, left_trigger, clash}) {
        EXPECT_TRUE(log.wait_for(line, 5.0)) << line;
        EXPECT_EQ(log.matching(line).size(), 1u) << line;
    }
    EXPECT_EQ(log.matching("There is a module").size(), 1u);
    EXPECT_EQ(out.find("I need to know how to configure board"), std::string::npos) << out;
}

TEST_F(TriggerBoards, EventsOfAReadoutBoardThatComeToTheTriggerPortAreInItsRunOrCountedAsLost)
{
    // The readout board heard the trigger boards' manager's knock first, and
    // sends its events to that manager, which a busy machine holds back.
    auto* slow = new SlowTriggerBoard;
    ASSERT_NO_FATAL_FAILURE(both_boards(1000, slow));
    // slack: datagrams other than events the system may drop with them (the
    // trigger board's knock replies come to the same socket), which its
    // count of drops cannot tell from events.
    const auto run = [&](const std::function<void()>& meanwhile, std::uint64_t slack) {
        const std::uint64_t before = readout_board->data_sent();
        ASSERT_TRUE(main->Activate());
        ASSERT_TRUE(running_with(*stream, 100));
        meanwhile();
        ASSERT_TRUE(main->PrepareToStop(true));
        ASSERT_TRUE(stopped());
        const std::uint64_t sent = readout_board->data_sent() - before;
        const std::uint64_t taken = stream->get_status().n_written() + main->get_status().n_lost();
        EXPECT_GE(taken, sent);
        EXPECT_LE(taken, sent + slack);
    };

    // All of them still wait at that socket when the board takes its stop:
    // the manager has handed none over yet, and they are in the run all the
    // same.
    slow->held = true;
    ASSERT_TRUE(main->Activate());
    ASSERT_TRUE(testutil::wait_until([&] { return readout_board->data_sent() >= 50; }, 10.0));
    ASSERT_TRUE(main->PrepareToStop(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(manager->handed_over(), 0u);
    slow->held = false;
    ASSERT_TRUE(stopped());
    EXPECT_EQ(stream->get_status().n_written(), readout_board->data_sent());
    EXPECT_EQ(main->get_status().n_lost(), 0u);

    // Those still waiting at its socket when the board took its stop are
    // in the run too.
    ASSERT_NO_FATAL_FAILURE(run([&] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }, 0));
    EXPECT_EQ(main->get_status().n_lost(), 0u);
    EXPECT_FALSE(log.contains("in this run"));

    // Those its socket could not keep are counted and said.
    ASSERT_NO_FATAL_FAILURE(run([&] {
        const int small = 4096;
        manager->stop();
        ASSERT_EQ(setsockopt(manager->fileno(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        manager->start_thread();
    }, 4));
    EXPECT_GT(main->get_status().n_lost(), 100u);
    EXPECT_TRUE(log.contains("DAQServer: in this run, at port " + std::to_string(manager->get_port()) +
                             ", another board manager's, which boards of this one send their events to: "));
}

TEST_F(TriggerBoards, AReadoutBoardAtTheTriggerPortSilentThenBackAsItsStreamStartsRunAfterRun)
{
    // Three threads meet here: the run's, which starts the stream; the
    // trigger manager's, which hands the board's events over; the readout
    // manager's, which hears the board again and starts its stream anew.
    // None may wait for another for good, and every run has what was sent.
    ASSERT_NO_FATAL_FAILURE(both_boards(2000));

    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        log.clear();
        readout_board.reset();
        ASSERT_TRUE(log.wait_for("Board 127.0.0.2 is silent since ", 5.0));
        ASSERT_TRUE(main->Activate());
        // Back as the stream starts: at once, or a little later.
        if (run % 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * run));
        readout_board = readout_at_trigger_port(2000);
        ASSERT_TRUE(readout_board);
        ASSERT_TRUE(running_with(*stream, 200));
        ASSERT_TRUE(main->PrepareToStop(true));
        ASSERT_TRUE(stopped());
        EXPECT_TRUE(log.contains("Board 127.0.0.2 answers again after"));
        // The new board sent only this run's events, all through the
        // trigger manager.
        EXPECT_EQ(stream->get_status().n_written(), readout_board->data_sent());
        EXPECT_EQ(main->get_status().n_lost(), 0u);
    }
    EXPECT_GT(manager->handed_over(), 800u);
}

TEST_F(TriggerBoards, SettingsTheBoardCannotHoldAreRefused)
{
    // From the file: refused with the line, the section's value kept.
    start("<trigger name=\"127.0.0.7\"><operation>0</operation>\n<majority>9</majority><mask>0 1</mask></trigger>");
    EXPECT_TRUE(log.contains("Trigger board 127.0.0.7, line 4: majority 9 refused; the trigger board takes 1 to 7 (all "
                             "8 of its inputs are their AND); it stays 1"));
    auto sim = board("127.0.0.7");
    ASSERT_TRUE(sim);
    Ostrel::TriggerModule* module = wait_module("127.0.0.7");
    ASSERT_TRUE(module);
    EXPECT_EQ(module->get_majority(), 1);

    // From a client: refused, with the range, and the module keeps its value.
    const std::pair<const char*, const char*> bad[] = {{"majority", "256"}, {"majority", "-1"},  {"majority", "0"},
                                                       {"majority", "8"},   {"mask", "256"},     {"operation", "-1"},
                                                       {"operation", "2"}};
    for (const auto& b : bad)
        EXPECT_THROW(module->get_par(b.first)->set_from_string(b.second, true), Ostrel::ParameterRefused)
            << b.first << " " << b.second;
    EXPECT_TRUE(log.contains("Module 71: mask 256 refused; the trigger board takes 0 to 255, one bit for each of its "
                             "8 inputs"));
    EXPECT_TRUE(log.contains("Module 71: operation 2 refused; the trigger board takes 0 (OR) or 1 (AND)"));
    EXPECT_EQ(module->get_operation(), 0);
    EXPECT_EQ(module->get_majority(), 1);
    EXPECT_EQ(module->get_mask(), 2u);
    EXPECT_TRUE(module->get_par("majority")->set_from_string("7", true));
    main->GetReady();
    ASSERT_TRUE(sim->wait_for(1, 1, 5.0));
    EXPECT_EQ(trigger_commands(*sim), (std::vector<Bytes>{{0xCA, 0xFE, 0x47, 0x01, 0x00, 0x07, 0x00, 0x02, 0xAC, 0xAB}}));
}

TEST(TriggerPacket, WordsOfTheCommand)
{
    // A board at 10.0.0.7 is module 71; AND, majority 1, nothing masked.
    const BasePacket p = Ostrel::TriggerModule::trigger_packet(71, 1, 1, 0);
    EXPECT_EQ(convert_packet(p), (Bytes{0xCA, 0xFE, 0x47, 0x01, 0x01, 0x01, 0x00, 0x00, 0xAC, 0xAB}));
    // Only the low bytes of the module id, majority and mask are sent.
    const BasePacket q = Ostrel::TriggerModule::trigger_packet(0x1FF, 0, 0x102, 0x3FF);
    EXPECT_EQ(convert_packet(q), (Bytes{0xCA, 0xFE, 0xFF, 0x01, 0x00, 0x02, 0x00, 0xFF, 0xAC, 0xAB}));
}

} // namespace
