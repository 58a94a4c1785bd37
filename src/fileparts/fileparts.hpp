// Saving the raw-bytes parts of received messages and artifacts as files in one directory
// (--save-fileparts). Names come from the parts (or their artifact), are cut to their last path element
// so nothing lands outside the directory, get an extension from the media type when they have none,
// and are made unique per owner: a second artifact that uses report.pdf gets "report (1).pdf". The
// chunks of a streamed artifact are appended to the file its first chunk created.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "protocol/model/message.hpp"
#include "protocol/model/task.hpp"

namespace kivo::fileparts {

// One file written by Save.
struct Write {
  std::string path;
  size_t bytes = 0;      // bytes written by this call
  bool written = false;  // true when this call reserved the path (this owner's first write of the name)
};

struct SaveResult {
  std::vector<Write> writes;  // the files written, also when an error stopped the save
  Error err;
};

// The extension for a media type (parameters after ";" ignored, any case), or "" when none is known.
std::string extensionFor(std::string_view mediaType);

// The file name of a raw part: its own file name, else the base name, else "filepart", cut to the last
// path element, with the media type's extension when it has none.
std::string resolveName(const protocol::model::Part& part, std::string_view baseName);

class Saver {
 public:
  explicit Saver(std::string dir) : dir_(std::move(dir)) {}

  // Saves the raw-bytes parts of an event: a task's artifacts and status message (never its history),
  // an artifact update (appending when it says so), a message, a status update's message.
  SaveResult save(const protocol::model::Event& event);

  const std::string& dir() const { return dir_; }

 private:
  struct ReservedPath {
    std::string owner;  // "art:<artifact id>" or "msg:<message id>"
    std::string path;
  };
  struct Reservation {
    std::string path;
    bool isNew = false;
  };

  Reservation reserve(const std::string& owner, const std::string& name);
  Error saveParts(const std::string& owner, std::string_view baseName,
                  const protocol::model::List<protocol::model::Part>& parts, bool append,
                  std::vector<Write>& writes);
  Error saveArtifact(const protocol::model::Artifact& artifact, bool append, std::vector<Write>& writes);
  Error saveMessage(const protocol::model::Message& message, std::vector<Write>& writes);

  std::string dir_;
  std::map<std::string, std::vector<ReservedPath>> nameToPath_;
  std::set<std::string> usedPaths_;
};

}  // namespace kivo::fileparts
