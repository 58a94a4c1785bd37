// Option value types that turn command-line texts into protocol values: the agent reference, service
// parameters (--svc-param, --auth), ordered message parts (--text-part, --file-part, --data-part,
// --media-type), request metadata, transport names, task-state names and the --save-fileparts check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "command/command.hpp"
#include "protocol/model/json.hpp"
#include "protocol/model/message.hpp"
#include "protocol/model/service_params.hpp"
#include "protocol/model/task.hpp"

namespace kivo::flagparse {

// ---- agent reference ----------------------------------------------------------------------------------

// The value of --agent-card, kept exactly as typed: a host, an origin, a card URL or a card file.
class UrlOrPath final : public command::Value {
 public:
  std::string raw;

  Error set(std::string_view text) override {
    raw = std::string(text);
    return {};
  }
  std::string string() const override { return raw; }
  std::string type() const override { return "host|url|path"; }

  bool isSet() const { return !raw.empty(); }
  // The normalized reference: URLs unchanged; file paths as "file" URLs of their absolute path;
  // loopback hosts with "http://", other hosts with "https://".
  std::string url() const;
  // Checks the normalized reference (a parsable URL with a host, or an existing file).
  Error validate() const;
};

// ---- service parameters ------------------------------------------------------------------------------

// --svc-param and --auth: headers (or gRPC metadata) sent with every call and card fetch.
class ServiceParamOptions {
 public:
  struct Entry {
    std::string key;
    std::string value;
  };

  ServiceParamOptions();
  ServiceParamOptions(const ServiceParamOptions&) = delete;
  ServiceParamOptions& operator=(const ServiceParamOptions&) = delete;

  // Declares --svc-param and --auth on the option set (the global options).
  void attach(command::OptionSet& options);

  // The client-side parameters to attach to calls: each entry in order, then --auth under
  // "Authorization"; none when nothing was given.
  std::optional<protocol::model::ServiceParams> params() const;
  // True when --auth is set or an --svc-param names Authorization (any case).
  bool hasCredential() const;

  const std::vector<Entry>& entries() const { return entries_; }
  const std::string& auth() const { return auth_; }

 private:
  class ParamValue;
  class AuthValue;
  std::vector<Entry> entries_;
  std::string auth_;
  std::unique_ptr<command::Value> paramValue_;
  std::unique_ptr<command::Value> authValue_;
};

// ---- message text from standard input ----------------------------------------------------------------

// A lone "-" as a message text (the positional message of send, a --text-part value) stands for the
// text on standard input, read to its end. Nothing else reads standard input, so a caller that leaves
// a pipe open and silent never makes kivo wait. The text "-" itself is sent by piping it in.
inline constexpr std::string_view kStdinMarker = "-";
// The most standard input may hold as one message text.
inline constexpr size_t kMaxStdinText = size_t{64} << 20;

// Standard input as the text of one part of a message:
//
//   StdinText input;                    // reads file descriptor 0 when asked, not before
//   Result<std::string> text = input.take();
//
// take() reads to the end once; a second take() is a usage error, since standard input cannot be
// read twice. More than `limit` bytes, or bytes that are not UTF-8 (the error names the offset of the
// first), are usage errors; a failed read is an I/O error.
class StdinText {
 public:
  explicit StdinText(int fd = 0, size_t limit = kMaxStdinText) : fd_(fd), limit_(limit) {}
  Result<std::string> take();

 private:
  int fd_;
  size_t limit_;
  bool taken_ = false;
};

// ---- message parts -----------------------------------------------------------------------------------

enum class PartKind { text = 0, file = 1, data = 2 };

struct PartSpec {
  PartKind kind = PartKind::text;
  std::string value;      // the option's text as given
  std::string mediaType;  // set by a --media-type that followed
};

// The parts of a message as given by --text-part, --file-part, --data-part and --media-type, in the
// order the options appeared.
class Parts {
 public:
  Parts();
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;

  void attach(command::OptionSet& options);

  // The protocol parts in option order; usage errors for unreadable files and invalid JSON. Files are
  // read here; URLs are referenced, not fetched. A text part of kStdinMarker takes its text from
  // `input` (the caller's, when a positional message may also have read standard input).
  Result<protocol::model::List<protocol::model::Part>> parse(StdinText& input) const;
  Result<protocol::model::List<protocol::model::Part>> parse() const;

  std::vector<PartSpec> specs;

  // Adds one spec, as the options do (exposed for tests and callers that build parts themselves).
  void add(PartKind kind, std::string value);
  // Sets the media type of the last spec; fails when there is none.
  Error setMediaType(std::string value);

 private:
  class PartValue;
  class MediaTypeValue;
  std::vector<std::unique_ptr<command::Value>> values_;
};

// Builds one part from a spec (Parts::parse applies it to each); a text spec of kStdinMarker reads
// standard input.
Result<protocol::model::Part> buildPart(const PartSpec& spec, StdinText& input);
Result<protocol::model::Part> buildPart(const PartSpec& spec);

// ---- metadata ----------------------------------------------------------------------------------------

// Request metadata given as JSON objects; keys given again replace earlier values.
class MetadataOption {
 public:
  MetadataOption();
  MetadataOption(const MetadataOption&) = delete;
  MetadataOption& operator=(const MetadataOption&) = delete;

  // Declares the option (type "json", empty text form) under the caller's name and help text.
  void attach(command::OptionSet& options, std::string name, std::string usage);
  // Merges one JSON object text; "expected a JSON object: ..." otherwise.
  Error set(std::string_view text);

  // The metadata, or none when never set.
  const std::optional<protocol::model::Metadata>& map() const { return data_; }

  // Sets each key on a record that carries metadata (message, request).
  template <class Carrier>
  void applyTo(Carrier& carrier) const {
    if (!data_) return;
    for (const auto& [key, value] : *data_) carrier.setMeta(key, value);
  }

 private:
  class JsonValue;
  std::optional<protocol::model::Metadata> data_;
  std::unique_ptr<command::Value> value_;
};

// ---- transports, task states, file-part directory -----------------------------------------------------

// Binding names from --transport values: rest, jsonrpc, grpc (any case) map to the binding names;
// other texts name transport plugins and are kept as given. An empty text is a usage error.
Result<std::vector<std::string>> parseTransports(const std::vector<std::string>& values);
// The single binding name that --endpoint needs; a usage error unless exactly one results.
Result<std::string> parseSingleTransport(const std::vector<std::string>& values);

// The task state named by its wire name (exact) or short name (any case): "unknown task state %q".
Result<protocol::model::TaskState> parseTaskState(std::string_view text);

// The directory given by --save-fileparts ("" when the command has no such option or it is empty);
// a usage error when it names an existing file that is not a directory.
Result<std::string> lookupFilePartsOutDir(command::OptionSet& options);

}  // namespace kivo::flagparse
