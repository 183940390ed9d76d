#include "fenrow/streams/FenrowStreamDebug.h"

#include <exception>
#include <iostream>
#include <mutex>

#include "config/ConfigParser.h"
#include "config/ModuleParser.h"
#include "fenrow/chips/TAmanager.h"
#include "fenrow/streams/FenrowStream.h"
#include "fenrow/streams/FenrowStreamConf.h"
#include "fenrow/windows/FenrowGuiConfig.h"
#include "ostrel/Log.h"

FenrowStreamDebug::FenrowStreamDebug(Ostrel::FenrowStream* m) : module(m)
{
}

FenrowStreamDebug::~FenrowStreamDebug() = default;

void FenrowStreamDebug::user_init()
{
    int2entry("txtChannel", channel);
}

void FenrowStreamDebug::auto_connect()
{
    connect["onExecute"] = G_CALLBACK(&FenrowStreamDebug::onExecute);
}

void FenrowStreamDebug::process_text(const char*, GtkWidget*)
{
    channel = entry2int("txtChannel", 10);
}

void FenrowStreamDebug::onExecute(GtkWidget*, gpointer)
{
    std::cout << "*** FenrowStreamDebug::onExecute: Not yet implemented ****" << std::endl;
}

// The configuration dialog's "Debug": whatever changes in the module while
// the window is open is undone from the configuration document afterwards.
void FenrowGuiConfig::onDebug(GtkWidget*, gpointer data)
{
    auto* self = static_cast<FenrowGuiConfig*>(data);
    Ostrel::FenrowStream* m = self->module();
    if (!m || !m->get_status().isReady())
        return;
    const Ostrel::DAQid id = m->get_id();
    const std::string key = id.str();
    // The document gets the module's settings as they are now, so that
    // reading it back afterwards keeps what was applied before.
    ModuleParser* handler = ConfigParser::theConfig()->get_id_handler(id.to_int());
    // The document holds the chips' named fields only: bits forced with
    // "Advanced" have none, and reading it back would clear them. The chips
    // get their registers back as they are now.
    TAmanager chips;
    {
        std::lock_guard<std::recursive_mutex> lock(m->chips_lock());
        chips = m->chips();
    }
    if (handler)
        handler->save_config();
    FenrowStreamDebug debug(m);
    if (self->init_application(&debug, "ChannelDebug") != 0 || !debug.get_main_window()) {
        Ostrel::ostream log(Ostrel::LOG_ERROR);
        log << "Cannot build the channel debug window of module " << key << std::endl;
        return;
    }
    // The dialog may be closed meanwhile; the module's configuration is put
    // back all the same. Putting the chips back sends nothing: the next
    // GetReady or Apply does.
    self->prompt([&] { gtk_dialog_run(GTK_DIALOG(debug.get_main_window())); });
    try {
        if (auto* conf = dynamic_cast<Ostrel::FenrowStreamConf*>(handler))
            conf->parse_node_id_keeping(key, chips);
        else if (handler)
            handler->parse_node_id(key);
    } catch (const std::exception& e) {
        Ostrel::ostream log(Ostrel::LOG_ERROR);
        log << "Module " << key << ": its configuration could not be read back after Debug: " << e.what()
            << std::endl;
    }
}
