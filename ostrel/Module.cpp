/*
 * Sets the base behaviour of every acquisition module. A module joins the DAQmanager when it is
 * built, and when it is destroyed it lets go of its run command and leaves the DAQmanager. It
 * keeps a pointer to one RunCommand that it observes. in_local() stops observing that command but
 * keeps the pointer, so in_global() can rejoin it. update() turns each code the observed command
 * sends into a call of the matching hook and sets the module's run state to match.
 */
#include "ostrel/Module.h"

#include "ostrel/DAQmanager.h"
#include "ostrel/RunManager.h"

namespace Ostrel {

Module::Module(const DAQid& id) : DAQObject(id)
{
    DAQmanager::theDAQmanager()->register_module(this);
}

Module::~Module()
{
    UnRegisterDAQ(true);
    DAQmanager::theDAQmanager()->unregister_module(this);
}

std::string Module::get_data_format()
{
    return std::string();
}

int Module::interpret_data_format(const char*, int, char** rows)
{
    if (rows)
        *rows = nullptr;
    return 0;
}

void Module::RegisterDAQ(RunCommand* command)
{
    // Moving to another command leaves the old one first, so the module is not left observing
    // both.
    if (_command && _command != command)
        _command->removeObserver(this);
    _command = command;
    if (_command)
        _command->addObserver(this);
}

void Module::UnRegisterDAQ(bool forget)
{
    if (_command)
        _command->removeObserver(this);
    if (forget)
        _command = nullptr;
}

void Module::in_local()
{
    // Passing false keeps _command, which is the command in_global() rejoins when it is given
    // none.
    UnRegisterDAQ(false);
    _local = true;
}

void Module::in_global(RunCommand* command)
{
    RegisterDAQ(command ? command : _command);
    _local = false;
}

void Module::update(Observable* o, Argument* arg)
{
    RunCommand* cmd = dynamic_cast<RunCommand*>(o);
    if (!cmd) {
        ParameterHolder::update(o, arg);
        return;
    }
    Arg<int>* a = dynamic_cast<Arg<int>*>(arg);
    if (!a)
        return;
    // The module's run state follows each command it has carried out, as
    // its run manager's does: whoever asks the module itself (its windows,
    // a remote client) finds it ready, running or paused as the run is.
    RunState& state = get_status();
    switch (a->get_value()) {
    case RunCommand::GetReady:
        GetReady();
        state.set_status(RunState::Ready);
        break;
    // PrepareForRun, Trigger and Flush leave the run state as it is, and no hook's result is
    // looked at.
    case RunCommand::PrepareForRun: PrepareForRun(); break;
    case RunCommand::Start:
        Start(cmd->run_number());
        state.set_status(RunState::Running);
        break;
    case RunCommand::Stop:
        Stop(cmd->run_number());
        state.set_status(RunState::Ready);
        break;
    case RunCommand::Pause:
        Pause();
        state.set_status(RunState::Paused);
        break;
    case RunCommand::Trigger: Trigger(); break;
    case RunCommand::Continue:
        Continue();
        state.set_status(RunState::Running);
        break;
    case RunCommand::Reset:
        Reset();
        state.set_status(RunState::NotReady);
        break;
    case RunCommand::Flush: flush(); break;
    default: break;
    }
}

void Module::observable_deleted(Observable* o)
{
    // Clearing the pointer keeps UnRegisterDAQ from reaching a command that no longer exists.
    if (o == _command)
        _command = nullptr;
    else
        ParameterHolder::observable_deleted(o);
}

} // namespace Ostrel
