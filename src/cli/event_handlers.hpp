// The one entry point for every protocol event a command receives (a send result, each stream or
// polling event, a fetched task): the handlers set up by the pre-run save file parts
// (--save-fileparts) and then print the event.
#pragma once

#include "base/errors.hpp"
#include "cli/global_config.hpp"
#include "command/command.hpp"
#include "protocol/model/task.hpp"

namespace kivo::cli {

// Builds gc.handlers for the selected command: the file saver when its --save-fileparts names a
// directory (a usage error when it names a file), then the printer. Called last in the pre-run.
Error initEventHandlers(GlobalConfig& gc, Command& cmd);

// Passes the event to each handler in order; the first handler error is returned (a
// failed save therefore means the event is not printed).
Error handleEvent(GlobalConfig& gc, const protocol::model::Event& event);

// Holds the printed events of a stream and writes them in batches (Printer::startBatching) when
// results go to standard output and that is a pipe or a file; a terminal gets each event at once.
// The command ends it with gc.printer.endBatching() on every way out.
void batchStreamOutput(GlobalConfig& gc);

}  // namespace kivo::cli
