/*
 * Fills and runs the chain of functions in gc.handlers. initEventHandlers clears the list and
 * rebuilds it, saver before printer, and handleEvent walks it in that order. The handlers hold gc
 * by reference, so gc must outlive them.
 */
#include "cli/event_handlers.hpp"

#include <unistd.h>

#include <iostream>
#include <memory>

#include "fileparts/fileparts.hpp"
#include "flagparse/flagparse.hpp"

namespace kivo::cli {

Error initEventHandlers(GlobalConfig& gc, Command& cmd) {
  gc.handlers.clear();
  Result<std::string> dir = flagparse::lookupFilePartsOutDir(cmd.allOptions());
  if (!dir) return dir.error();
  if (!dir->empty()) {
    auto saver = std::make_shared<fileparts::Saver>(*dir);
    gc.handlers.push_back([&gc, saver](const protocol::model::Event& event) -> Error {
      fileparts::SaveResult r = saver->save(event);
      // Logged before r.err is returned, so files written ahead of a failure still appear in the
      // verbose log.
      for (const fileparts::Write& w : r.writes) {
        if (w.written) gc.logf("saved file part: {}", w.path);
      }
      return wrap(r.err, "failed to save file parts");
    });
  }
  gc.handlers.push_back([&gc](const protocol::model::Event& event) -> Error {
    // Counted, so that a sign-in never re-runs a command that has already printed events.
    ++gc.printedEvents;
    return wrap(gc.printer.printEvent(event), "failed to print event");
  });
  return {};
}

Error handleEvent(GlobalConfig& gc, const protocol::model::Event& event) {
  for (const auto& handler : gc.handlers) {
    if (Error err = handler(event)) return err;
  }
  return {};
}

void batchStreamOutput(GlobalConfig& gc) {
  // Compares addresses: a printer on another stream is not batched, even when standard output is a
  // pipe.
  if (gc.printer.out == &std::cout && !::isatty(STDOUT_FILENO)) gc.printer.startBatching();
}

}  // namespace kivo::cli
