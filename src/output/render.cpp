/*
 * Turns protocol records into strings for the Printer to write, keeping no state between calls.
 * Message, status and artifact content goes through appendParts, which takes text parts as they
 * are and gives files and data a short form through partText. taskBlock builds on that, and
 * resumeHint adds a shell command, filled in from the agent's schema when structuredResumeData
 * finds one. Agent text goes in unescaped: control characters are dealt with later, in
 * Printer::write, so a caller that prints these strings another way must escape them itself.
 */
#include "output/render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/time.hpp"

namespace kivo::output {

namespace model = protocol::model;

namespace {

// A file part: "file:", the name, then media type, size and URL in parentheses when known.
std::string fileText(const model::Part& part) {
  // Details are collected first so that the parentheses appear only when there is something to put
  // in them: "file: a.png (image/png, 1.5 KiB)", but just "file: a.png" when nothing else is
  // known.
  std::string out = "file:";
  if (!part.filename.empty()) out += " " + part.filename;
  std::vector<std::string> details;
  if (!part.mediaType.empty()) details.push_back(part.mediaType);
  if (part.isRaw()) details.push_back(formatSize(part.raw().size()));
  if (part.isURL()) details.push_back(part.url());
  if (!details.empty()) {
    out += " (";
    for (size_t i = 0; i < details.size(); ++i) out += (i ? ", " : "") + details[i];
    out += ")";
  }
  return out;
}

std::string partText(const model::Part& part) {
  if (part.isText()) return part.text();
  // A URL part with an empty URL shows as nothing, while a raw part shows even with no bytes, as
  // "0 B".
  if ((part.isURL() && !part.url().empty()) || part.isRaw()) return fileText(part);
  if (part.isData()) return model::dumpJson(part.data());
  return "";
}

}  // namespace

std::string formatSize(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  uint64_t div = 1024;
  int exp = 0;
  // For 1572864 bytes n starts at 1536, so one round makes div 1048576 and exp 1, giving "1.5
  // MiB". The limit of 5 keeps exp inside the six unit letters and div at 2^60, which still fits
  // 64 bits.
  for (uint64_t n = bytes / 1024; n >= 1024 && exp < 5; n /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(bytes) / static_cast<double>(div), "KMGTPE"[exp]);
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoted run is closed, the quote is
      // added within double quotes, and a new run is opened.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shellWord(std::string_view text) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
  };
  // all_of is true for an empty text, which unquoted would vanish from the command line; the first
  // test sends it to shellQuote, which gives ''.
  if (!text.empty() && std::all_of(text.begin(), text.end(), safe)) return std::string(text);
  return shellQuote(text);
}

std::string joinParts(const model::List<model::Part>& parts, bool artifactMode) {
  std::string out;
  appendParts(out, parts, artifactMode);
  return out;
}

void appendParts(std::string& out, const model::List<model::Part>& parts, bool artifactMode) {
  for (size_t i = 0; i < parts.size(); ++i) {
    // Streamed text may be cut mid-word, so in artifact mode "Hel" and "lo" give "Hello",
    // otherwise "Hel lo". The blank depends on position only: an empty part still gets one, and
    // nothing separates the first part from what out already held.
    if (i > 0 && !(artifactMode && parts[i - 1].isText() && parts[i].isText())) out += ' ';
    if (parts[i].isText()) {
      out += parts[i].text();
    } else {
      out += partText(parts[i]);
    }
  }
}

std::string roleWord(const model::MessageRole& role) {
  return role == model::kRoleAgent ? "agent" : "user";
}

std::string taskBlock(const model::Task& task) {
  std::string out = "Task:     " + task.id + "\n";
  if (!task.contextId.empty()) out += "Context:  " + task.contextId + "\n";
  out += "Status:   " + model::shortStateName(task.status.state);
  if (task.status.timestamp) out += " (" + formatRFC3339(*task.status.timestamp) + ")";
  out += "\n";
  if (task.status.message) out += "  " + joinParts(task.status.message->parts, false) + "\n";
  if (!task.artifacts.empty()) {
    out += "Artifacts:\n";
    for (const auto& a : task.artifacts) {
      // An artifact without a name is labelled by its id.
      out += "  [" + (a.name.empty() ? a.artifactId : a.name) + "] " + joinParts(a.parts, true) + "\n";
    }
  }
  if (!task.history.empty()) {
    out += "History:\n";
    for (const auto& m : task.history)
      out += "  [" + roleWord(m.role) + "] " + joinParts(m.parts, false) + "\n";
  }
  return out;
}

std::string structuredResumeData(const std::optional<model::Message>& statusMessage) {
  if (!statusMessage) return "";
  const model::Part* schemaPart = nullptr;
  int found = 0;
  for (const auto& part : statusMessage->parts) {
    auto it = part.metadata.find(std::string(kStructuredInputExtensionURI));
    if (it == part.metadata.end() || !it->second.is_object()) continue;
    auto type = it->second.find("type");
    if (type == it->second.end() || !type->is_string() || type->get<std::string>() != "input_schema")
      continue;
    schemaPart = &part;
    ++found;
  }
  // With two or more matching parts it is unclear which one the reply should answer, so no data is
  // proposed.
  if (found != 1) return "";

  // A marked part that holds no data becomes a null schema, which skips the checks below and ends
  // at the empty data test.
  const model::Json schema = schemaPart->isData() ? schemaPart->data() : model::Json();
  model::Json properties = model::Json::object();
  std::vector<std::string> required;
  if (!schema.is_null()) {
    // Read as a schema record: anything of another shape counts as no schema.
    if (!schema.is_object()) return "";
    if (auto t = schema.find("type"); t != schema.end() && !t->is_null()) {
      if (!t->is_string() || t->get<std::string>() != "object") return "";
    }
    if (auto p = schema.find("properties"); p != schema.end() && !p->is_null()) {
      if (!p->is_object()) return "";
      properties = *p;
    }
    if (auto r = schema.find("required"); r != schema.end() && !r->is_null()) {
      if (!r->is_array()) return "";
      for (const auto& name : *r) {
        if (!name.is_string()) return "";
        required.push_back(name.get<std::string>());
      }
    }
  }

  model::Json data = model::Json::object();
  for (const auto& [name, prop] : properties.items()) {
    if (!prop.is_object()) continue;
    // Only properties with a fixed value can be filled in for the user; a const of null counts
    // too, since the test is for the key and not its value.
    if (auto c = prop.find("const"); c != prop.end()) data[name] = *c;
  }
  // This must come before the placeholders are added: a schema with required names but no const
  // gives no data, and resumeHint falls back to the plain reply form.
  if (data.empty()) return "";
  for (const auto& name : required) {
    // With decision fixed to "approve" and both decision and note required, the result is
    // {"decision":"approve","note":"<note>"}. Optional properties without a const are left out.
    if (!data.contains(name)) data[name] = "<" + name + ">";
  }
  return model::dumpJson(data);
}

std::string resumeHint(const model::Task& task) {
  if (task.id.empty()) return "";
  bool input = task.status.state == model::kTaskStateInputRequired;
  if (!input && task.status.state != model::kTaskStateAuthRequired) return "";
  // The hint is a command line people and coding agents run as it stands: the agent's task id is one
  // shell word, quoted unless it is plain.
  const std::string id = shellWord(task.id);
  // Only a task waiting for input can get the data form; one waiting for authorisation gets the
  // "<reply>" form even if its message carries a schema.
  if (input) {
    std::string data = structuredResumeData(task.status.message);
    if (!data.empty()) {
      return "\n\nResume:     kivo send --task-id " + id + " --data-part " + shellQuote(data) + "\n";
    }
  }
  return "\n\nResume:     kivo send --task-id " + id + " \"<reply>\"\n";
}

std::string cardSummary(const model::AgentCard& card) {
  std::string out = "Name:         " + card.name + "\n";
  if (!card.description.empty()) out += "Description:  " + card.description + "\n";
  out += "Version:      " + card.version + "\n";
  if (!card.supportedInterfaces.empty()) {
    out += "Interfaces:\n";
    for (const auto& iface : card.supportedInterfaces) {
      std::string binding = iface.protocolBinding;
      if (!iface.protocolVersion.empty()) binding += " (A2A v" + iface.protocolVersion + ")";
      // The width is a minimum: "JSONRPC (A2A v1.0)" has 18 characters and gets 4 blanks of
      // padding, while a longer binding is kept whole and pushes its URL to the right.
      out += fmt::format("  {:<22} {}", binding, iface.url);
      if (!iface.tenant.empty()) out += "  (tenant: " + iface.tenant + ")";
      out += "\n";
    }
  }
  // The explicit std::string is needed because two C string pointers cannot be joined with +.
  out += std::string("Streaming:    ") + (card.capabilities.streaming ? "true" : "false") + "\n";
  if (!card.skills.empty()) {
    out += "Skills:\n";
    for (const auto& skill : card.skills) out += fmt::format("  {:<20} {}\n", skill.id, skill.name);
  }
  return out;
}

std::string pushConfigBlock(const model::PushConfig& config) {
  std::string out;
  if (!config.id.empty()) out += "Config:   " + config.id + "\n";
  out += "Task:     " + config.taskId + "\n";
  out += "URL:      " + config.url + "\n";
  // The line shows that a token is set without giving its value; with no token it is missing
  // altogether.
  if (!config.token.empty()) out += "Token:    <redacted>\n";
  if (config.authentication) {
    out += "Auth:     " + config.authentication->scheme;
    if (!config.authentication->credentials.empty()) out += " <redacted>";
    out += "\n";
  }
  return out;
}

model::OrderedJson redactedPushConfigJson(const model::PushConfig& config) {
  // The secrets are replaced in a copy, so the caller's configuration keeps its real values and
  // can still be used.
  model::PushConfig copy = config;
  if (!copy.token.empty()) copy.token = "<redacted>";
  if (copy.authentication && !copy.authentication->credentials.empty())
    copy.authentication->credentials = "<redacted>";
  return model::toJson(copy);
}

}  // namespace kivo::output
