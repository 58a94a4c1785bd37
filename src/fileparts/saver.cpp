/*
 * Writes the raw parts of an incoming event to files in one directory. save picks the artifacts
 * and messages out of the event and gives each an owner key; saveParts groups the parts by
 * resolved file name, reserves a path for each name and writes the file. Reservations last as long
 * as the Saver, which is how later chunks of an artifact reach the file of the first one, so one
 * Saver has to serve the whole stream. The first error ends the save, and the files completed
 * before it stay in the result.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <variant>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "fileparts/fileparts.hpp"

namespace kivo::fileparts {

namespace model = protocol::model;

namespace {

constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
    {"text/plain", ".txt"},      {"text/html", ".html"},        {"text/csv", ".csv"},
    {"text/markdown", ".md"},    {"application/json", ".json"}, {"application/pdf", ".pdf"},
    {"application/xml", ".xml"}, {"application/zip", ".zip"},   {"application/gzip", ".gz"},
    {"image/png", ".png"},       {"image/jpeg", ".jpg"},        {"image/gif", ".gif"},
    {"image/webp", ".webp"},     {"image/svg+xml", ".svg"},     {"audio/mpeg", ".mp3"},
    {"audio/wav", ".wav"},       {"audio/ogg", ".ogg"},         {"video/mp4", ".mp4"},
    {"video/webm", ".webm"},
};

// The last path element of a name (either separator counts), trimmed; "" when nothing usable is left.
std::string cleanName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  // Trimming comes before the check so that "x/ .. " is recognised as ".." and refused; the caller
  // then falls back to another name.
  name = trim(name);
  if (name.empty() || name == "." || name == "..") return {};
  return std::string(name);
}

// The extension of a name as a file name's suffix: from its last "." on, "" when it has none.
std::string_view extOf(std::string_view name) {
  // Only the last suffix counts: "a.tar.gz" has the extension ".gz", so its second owner gets
  // "a.tar (1).gz".
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A file directly under the root has "/" as its parent; cutting at the slash would give an empty
  // path.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes the pieces one after the other into path, truncating or appending.
Error writeFile(const std::string& path, const std::vector<const std::string*>& pieces, bool truncate) {
  if (Error e = mkdirAll(parentDir(path), 0755))
    return wrap(e, fmt::format("creating directory for {}", quote(path)));
  // O_CREAT is set in both modes, so appending also works when the file is not there yet.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return wrap(pathError("open", path, errno), fmt::format("opening {}", quote(path)));
  FileHandle file(fd);
  std::vector<Error> errs;
  for (const std::string* piece : pieces) {
    if (Error e = file.writeAll(*piece, path)) {
      errs.push_back(e);
      break;
    }
  }
  // The handle gives up the descriptor so that it is closed here and the result can be checked,
  // since some write errors show up only on close. This also runs after a failed write, and both
  // errors are then reported together.
  if (::close(file.release()) != 0) errs.push_back(pathError("close", path, errno));
  if (Error e = join(errs)) return wrap(e, fmt::format("file {} operation", quote(path)));
  return {};
}

}  // namespace

std::string extensionFor(std::string_view mediaType) {
  // "Text/HTML; charset=utf-8" is reduced to "text/html" and gives ".html"; the table keys must
  // therefore be lower case and without parameters.
  std::string key = toLower(trim(cut(mediaType, ";").before));
  for (const auto& [type, ext] : kExtensions) {
    if (type == key) return std::string(ext);
  }
  return {};
}

std::string resolveName(const model::Part& part, std::string_view baseName) {
  std::string name = cleanName(part.filename);
  if (name.empty()) name = cleanName(baseName);
  if (name.empty()) name = "filepart";
  // A dot anywhere counts as having an extension: "report" sent as application/pdf becomes
  // "report.pdf", while "v1.2 notes" stays as it is. An unknown media type adds nothing.
  if (name.find('.') == std::string::npos) name += extensionFor(part.mediaType);
  return name;
}

Saver::Reservation Saver::reserve(const std::string& owner, const std::string& name) {
  std::vector<ReservedPath>& holders = nameToPath_[name];
  // An owner that comes back with the same name gets its earlier path, marked as not new;
  // appending relies on this.
  for (const ReservedPath& r : holders) {
    if (r.owner == owner) return {r.path, false};
  }
  // The n-th further owner of a name gets "stem (n).ext". A candidate that some other name already
  // produced (a part really named "report (1).pdf") is skipped, so two owners never share a file.
  std::string_view ext = extOf(name);
  std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
  // Numbering starts at the count of present holders: the first owner of "report.pdf" gets the
  // plain name and the second tries "report (1).pdf", then "report (2).pdf" if that path is taken.
  size_t n = holders.size();
  std::string path;
  for (;; ++n) {
    path = joinPath(dir_, n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext));
    if (!usedPaths_.count(path)) break;
  }
  holders.push_back({owner, path});
  usedPaths_.insert(path);
  return {path, true};
}

Error Saver::saveParts(const std::string& owner, std::string_view baseName,
                       const model::List<model::Part>& parts, bool append, std::vector<Write>& writes) {
  // Parts that resolve to one name are joined into one file, in part order; files in order of first
  // appearance.
  std::vector<std::pair<std::string, std::vector<const std::string*>>> files;
  // Pieces are pointers into the parts, not copies, so `parts` must stay unchanged until the files
  // are written. Two unnamed text/plain parts of an artifact called "log" both resolve to
  // "log.txt" and end up in one file.
  for (const model::Part& part : parts) {
    if (!part.isRaw()) continue;
    std::string name = resolveName(part, baseName);
    auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == name; });
    if (it == files.end()) {
      files.push_back({name, {}});
      // push_back may have moved the elements, so the iterator is taken anew.
      it = std::prev(files.end());
    }
    it->second.push_back(&part.raw());
  }
  for (const auto& [name, pieces] : files) {
    Reservation r = reserve(owner, name);
    size_t bytes = 0;
    for (const std::string* p : pieces) bytes += p->size();
    // Truncates unless this is a further chunk for a path the owner already holds. An append whose
    // first chunk was never seen thus starts an empty file, and a full resend replaces the earlier
    // content.
    if (Error e = writeFile(r.path, pieces, !append || r.isNew)) return e;
    writes.push_back({r.path, bytes, r.isNew});
  }
  return {};
}

Error Saver::saveArtifact(const model::Artifact& artifact, bool append, std::vector<Write>& writes) {
  std::string_view base = artifact.name.empty() ? std::string_view(artifact.artifactId) : artifact.name;
  // The prefix keeps artifact and message ids apart: "art:7" and "msg:7" are different owners and
  // never share a path.
  return saveParts("art:" + artifact.artifactId, base, artifact.parts, append, writes);
}

Error Saver::saveMessage(const model::Message& message, std::vector<Write>& writes) {
  // The fallback name "status-msg" is used for plain messages as well. With append false, a
  // message that arrives twice rewrites its own file instead of doubling it.
  return saveParts("msg:" + message.messageId, "status-msg", message.parts, false, writes);
}

SaveResult Saver::save(const model::Event& event) {
  SaveResult out;
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, model::Task>) {
          for (const model::Artifact& a : ev.artifacts) {
            // A task carries whole artifacts, so each replaces what streamed chunks of the same id
            // and name had written. The return leaves only the visitor, and after a failure the
            // status message is not saved.
            if ((out.err = saveArtifact(a, false, out.writes))) return;
          }
          if (ev.status.message) out.err = saveMessage(*ev.status.message, out.writes);
        } else if constexpr (std::is_same_v<T, model::TaskArtifactUpdateEvent>) {
          out.err = saveArtifact(ev.artifact, ev.append, out.writes);
        } else if constexpr (std::is_same_v<T, model::Message>) {
          out.err = saveMessage(ev, out.writes);
        } else if constexpr (std::is_same_v<T, model::TaskStatusUpdateEvent>) {
          if (ev.status.message) out.err = saveMessage(*ev.status.message, out.writes);
        }
      },
      event);
  return out;
}

}  // namespace kivo::fileparts
