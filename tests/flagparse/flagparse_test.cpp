/*
 * Checks how command-line values become message parts, service parameters, metadata, card
 * references, transports, task states and text from standard input. The option groups are attached
 * to a throwaway command that is run over an argument list; other tests call the setters and
 * parsers directly. For parts there are two stages: options are recorded in order while the
 * arguments are parsed, and a later parse() builds the parts from them. Mistakes in values are
 * expected to carry the usage code, and a failed read of standard input the I/O code.
 */
#include "flagparse/flagparse.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "clierr/clierr.hpp"
#include "flagparse/mime.hpp"
#include "support/support.hpp"

namespace {

using namespace kivo;
using namespace kivo::flagparse;
namespace model = kivo::protocol::model;

// Runs a command that carries the given options over `args` and returns the parse error, if any.
Error parseArgs(const std::function<void(command::OptionSet&)>& attach,
                const std::vector<std::string>& args) {
  // The command does nothing and accepts any positional arguments, so an error that comes back
  // stems from parsing the options.
  command::Command root;
  root.use = "kivo";
  root.run = [](command::Command&, const command::Args&) -> Error { return {}; };
  root.args = command::arbitraryArgs();
  attach(root.persistentOptions());
  // Collects what the command prints, to keep it out of the test output. It is declared in this
  // scope because the command writes to it during execute().
  std::ostringstream sink;
  root.setOut(&sink);
  root.setErr(&sink);
  return root.execute(args).second;
}

// An error without a classification gives an empty string, so comparing with a code fails plainly
// instead of reading an empty optional.
std::string codeOf(const Error& err) {
  auto c = clierr::classify(err);
  return c ? c->code : "";
}

TEST(Parts, KeepOptionOrderAndAttachMediaTypeToThePrecedingPart) {
  kivo::testing::TempDir dir;
  dir.write("doc.pdf", "%PDF-1.4 test");
  Parts parts;
  Error err = parseArgs(
      [&](command::OptionSet& o) { parts.attach(o); },
      std::vector<std::string>{"--text-part", "a", "--file-part", dir.file("doc.pdf"), "--media-type",
                               "application/x-test", "--data-part", R"({"k": [1, 2]})"});
  ASSERT_FALSE(err) << err.message();
  // Parsing the arguments has just recorded the values; this call builds the three parts from
  // them.
  auto got = parts.parse();
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].text(), "a");
  EXPECT_EQ((*got)[0].mediaType, "");
  EXPECT_EQ((*got)[1].raw(), "%PDF-1.4 test");
  EXPECT_EQ((*got)[1].filename, "doc.pdf");
  // The explicit type wins over the "application/pdf" that the extension would give. It applies to
  // the one part before it, so the text and data parts keep an empty type.
  EXPECT_EQ((*got)[1].mediaType, "application/x-test");
  EXPECT_EQ((*got)[2].data(), model::Json::parse(R"({"k": [1, 2]})"));
  EXPECT_EQ((*got)[2].mediaType, "");
}

TEST(Parts, MediaTypeFirstIsAnOptionError) {
  Parts parts;
  // The order is checked while the options are being read, so the error already comes from the
  // command and parse() is not needed.
  Error err = parseArgs([&](command::OptionSet& o) { parts.attach(o); }, {"--media-type", "text/plain"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("--media-type must follow a --text-part, --file-part, or --data-part flag"),
            std::string::npos)
      << err.message();
}

TEST(Parts, FileParts) {
  kivo::testing::TempDir dir;
  dir.write("report.pdf", "pdf bytes");
  dir.write("notes.unknownext", "x");

  struct Case {
    std::string value;
    bool isURL;
    std::string wantName;
    std::string wantType;
  };
  const Case cases[] = {
      {"https://example.com/a.pdf", true, "", ""},
      {"S3://bucket/key", true, "", ""},
      {"gs://bucket/key", true, "", ""},
      {"file://" + dir.file("report.pdf"), false, "report.pdf", "application/pdf"},
      {dir.file("report.pdf"), false, "report.pdf", "application/pdf"},
      {dir.file("notes.unknownext"), false, "notes.unknownext", ""},
  };
  for (const auto& c : cases) {
    auto part = buildPart(PartSpec{PartKind::file, c.value, ""});
    ASSERT_TRUE(part.ok()) << c.value << ": " << part.error().message();
    EXPECT_EQ(part->isURL(), c.isURL) << c.value;
    if (c.isURL) {
      EXPECT_EQ(part->url(), c.value);
    }
    EXPECT_EQ(part->filename, c.wantName) << c.value;
    EXPECT_EQ(part->mediaType, c.wantType) << c.value;
  }

  auto missing = buildPart(PartSpec{PartKind::file, dir.file("missing.pdf"), ""});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(codeOf(missing.error()), "KIVOCLI_ERR_USAGE");
  // The path appears twice: quoted as the user gave it, then inside the system's reason.
  EXPECT_EQ(missing.error().message(), "reading --file-part " + quote(dir.file("missing.pdf")) + ": open " +
                                           dir.file("missing.pdf") + ": no such file or directory");
}

TEST(Parts, DataPartsFromFilesOrInlineJSON) {
  kivo::testing::TempDir dir;
  dir.write("data.json", R"({"from": "file"})");
  dir.write("bad.json", "not json");

  auto fromFile = buildPart(PartSpec{PartKind::data, dir.file("data.json"), "application/json"});
  ASSERT_TRUE(fromFile.ok());
  EXPECT_EQ(fromFile->data()["from"], "file");
  EXPECT_EQ(fromFile->mediaType, "application/json");

  // JSON null is a valid value, so the part must still count as a data part and not as one without
  // content.
  auto inlineNull = buildPart(PartSpec{PartKind::data, "null", ""});
  ASSERT_TRUE(inlineNull.ok());
  EXPECT_TRUE(inlineNull->isData());

  // A file whose content is not JSON fails with the same message as an invalid inline text.
  for (const std::string& value : {dir.file("bad.json"), std::string("{oops")}) {
    auto bad = buildPart(PartSpec{PartKind::data, value, ""});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(codeOf(bad.error()), "KIVOCLI_ERR_USAGE");
    // The reason given by the JSON parser follows this prefix and is not compared.
    EXPECT_TRUE(bad.error().message().starts_with("--data-part " + quote(value) +
                                                  " is not a readable file or valid JSON: "))
        << bad.error().message();
  }
}

TEST(ServiceParamOptions, SplitsAtTheFirstSeparatorAndMergesAuth) {
  ServiceParamOptions sp;
  Error err =
      parseArgs([&](command::OptionSet& o) { sp.attach(o); },
                {"--svc-param", "X-Trace:a=b", "--svc-param", "x-trace=c", "--svc-param", "Empty=", "--auth",
                 "Bearer one", "--auth", "Bearer two", "--svc-param", "authorization=Basic z"});
  ASSERT_FALSE(err) << err.message();
  // A repeated --auth replaces the earlier value, so "Bearer one" is gone, whereas repeated
  // --svc-param values accumulate.
  EXPECT_EQ(sp.auth(), "Bearer two");
  EXPECT_TRUE(sp.hasCredential());
  auto params = sp.params();
  ASSERT_TRUE(params.has_value());
  // "X-Trace:a=b" is split at the colon, the first separator, so the equals sign stays in the
  // value. Keys are compared without regard to case, which puts "c" from "x-trace=c" in the same
  // list, in option order.
  EXPECT_EQ(params->get("x-trace"), (model::ServiceParams::Values{"a=b", "c"}));
  // "Empty=" is kept as a key with one empty value; just an empty key is refused.
  EXPECT_EQ(params->get("empty"), (model::ServiceParams::Values{""}));
  // Both credentials are sent under Authorization, --svc-param first.
  EXPECT_EQ(params->get("authorization"), (model::ServiceParams::Values{"Basic z", "Bearer two"}));

  ServiceParamOptions none;
  // Without options there is no parameter set at all, which callers can tell apart from an empty
  // one.
  EXPECT_FALSE(none.params().has_value());
  EXPECT_FALSE(none.hasCredential());
}

TEST(ServiceParamOptions, RejectsMalformedValues) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"novalue", "expected key=value or key:value, got \"novalue\""},
      {"=value", "empty key in \"=value\""},
      {":value", "empty key in \":value\""},
  };
  for (const auto& c : cases) {
    ServiceParamOptions sp;
    // The value is checked as the option is set, so the error comes back from the command itself.
    Error err = parseArgs([&](command::OptionSet& o) { sp.attach(o); }, {"--svc-param", c.text});
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
}

TEST(MetadataOption, MergesObjectsAndRefusesOtherJSON) {
  MetadataOption md;
  EXPECT_FALSE(md.map().has_value());
  // set() returns an error, so a false result means success. The second call replaces "a" and
  // leaves "b" alone: objects are merged by their top-level keys.
  ASSERT_FALSE(md.set(R"({"a": 1, "b": {"c": true}})"));
  ASSERT_FALSE(md.set(R"({"a": "again"})"));
  ASSERT_TRUE(md.map().has_value());
  EXPECT_EQ(md.map()->at("a"), "again");
  EXPECT_EQ(md.map()->at("b"), model::Json::parse(R"({"c": true})"));

  model::Message msg;
  md.applyTo(msg);
  EXPECT_EQ(msg.metadata.size(), 2u);

  // "[1]" and "3" are valid JSON but not objects, and "nope" is not JSON; the three share one
  // message prefix.
  for (const char* bad : {"[1]", "nope", "3"}) {
    Error err = md.set(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(err.message().starts_with("expected a JSON object: ")) << err.message();
  }
}

TEST(UrlOrPath, NormalizesReferences) {
  kivo::testing::TempDir dir;
  dir.write("agent-card.json", "{}");
  auto cwd = std::filesystem::current_path();
  // Relative references resolve against the working directory, so the test moves to where the card
  // lies. The directory belongs to the whole process and is set back at the end.
  std::filesystem::current_path(dir.path());
  struct Case {
    std::string raw;
    std::string want;
  };
  // A value without a scheme is a file if it looks like a path or names an existing file;
  // otherwise it is a host. Loopback hosts get http and other hosts https. That is why
  // "agent-card.json" becomes a file URL while "agent.example" becomes an https one.
  const Case cases[] = {
      {"", ""},
      {"https://agent.example/card.json", "https://agent.example/card.json"},
      {"localhost:8080", "http://localhost:8080"},
      {"127.0.0.1:9/a", "http://127.0.0.1:9/a"},
      {"[::1]:9", "http://[::1]:9"},
      {"agent.example", "https://agent.example"},
      {"agent.example:8443/x", "https://agent.example:8443/x"},
      {"./agent-card.json", "file://" + dir.file("agent-card.json")},
      {"agent-card.json", "file://" + dir.file("agent-card.json")},
      {"/abs/missing.json", "file:///abs/missing.json"},
  };
  for (const auto& c : cases) {
    UrlOrPath ref;
    // Setting a reference to a missing file succeeds; whether it exists is a matter for
    // validate().
    ASSERT_FALSE(ref.set(c.raw));
    EXPECT_EQ(ref.url(), c.want) << c.raw;
  }
  std::filesystem::current_path(cwd);
}

TEST(UrlOrPath, Validates) {
  kivo::testing::TempDir dir;
  dir.write("card.json", "{}");
  struct Case {
    std::string raw;
    std::string want;  // empty: valid
  };
  // A broken URL is quoted in the error with the password masked and the query removed, so that
  // neither "secret" nor the token reaches a terminal or log.
  const Case cases[] = {
      {"", ""},
      {dir.file("card.json"), ""},
      {"agent.example", ""},
      {dir.file("missing.json"), "agent card file " + quote(dir.file("missing.json")) + ": stat " +
                                     dir.file("missing.json") + ": no such file or directory"},
      {"https://", "invalid agent card reference \"https://\": missing host"},
      {"https://user:secret@[::1/x?token=t",
       "invalid agent card reference \"https://user:***@[::1/x\": missing ']' in host"},
  };
  for (const auto& c : cases) {
    UrlOrPath ref;
    // The field is filled directly, so validate() is tested apart from set().
    ref.raw = c.raw;
    Error err = ref.validate();
    EXPECT_EQ(err ? err.message() : "", c.want) << c.raw;
  }
}

TEST(Transports, MapsBindingNamesAndKeepsPluginNames) {
  // Known bindings are matched in any case and mapped to their protocol names. An unknown name is
  // taken as a plugin and keeps its spelling.
  auto names = parseTransports({"REST", "jsonrpc", "gRPC", "MyPlugin"});
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"HTTP+JSON", "JSONRPC", "GRPC", "MyPlugin"}));
  EXPECT_TRUE(parseTransports({})->empty());

  // One empty value fails the whole list, even next to a valid one.
  auto empty = parseTransports({"rest", ""});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty --transport value");
  EXPECT_EQ(codeOf(empty.error()), "KIVOCLI_ERR_USAGE");

  EXPECT_EQ(*parseSingleTransport({"rest"}), "HTTP+JSON");
  // Too few and too many values get the same message, as both break the rule of exactly one.
  for (const auto& values : {std::vector<std::string>{}, std::vector<std::string>{"rest", "grpc"}}) {
    auto single = parseSingleTransport(values);
    ASSERT_FALSE(single.ok());
    EXPECT_EQ(single.error().message(),
              "exactly one --transport is required (rest, jsonrpc, grpc, or a plugin name)");
    EXPECT_EQ(codeOf(single.error()), "KIVOCLI_ERR_USAGE");
  }
}

TEST(TaskState, AcceptsWireNamesExactlyAndShortNamesInAnyCase) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  // A short name may be in any case and may use a hyphen: "Input-Required" is folded to
  // INPUT_REQUIRED and prefixed. A name that already has the prefix must match exactly, so
  // "task_state_working" is refused.
  const Case cases[] = {
      {"working", "TASK_STATE_WORKING"},
      {"WORKING", "TASK_STATE_WORKING"},
      {"TASK_STATE_WORKING", "TASK_STATE_WORKING"},
      {"Input-Required", "TASK_STATE_INPUT_REQUIRED"},
      {"task_state_working", nullptr},
      {"cancelled", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parseTaskState(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(got->value, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), "unknown task state " + quote(c.text));
    }
  }
}

TEST(LookupFilePartsOutDir, AcceptsDirectoriesAndNewPathsOnly) {
  kivo::testing::TempDir dir;
  dir.write("file.txt", "x");
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"", true}, {dir.path(), true}, {dir.file("new/sub"), true}, {dir.file("file.txt"), false}};
  for (const auto& c : cases) {
    command::OptionSet set;
    std::string target;
    set.stringVar(target, "save-fileparts", "", "", "dir");
    // For the empty case the option stays unset, so its default is what gets looked up.
    if (!c.value.empty()) {
      ASSERT_FALSE(set.set("save-fileparts", c.value));
    }
    auto got = lookupFilePartsOutDir(set);
    ASSERT_EQ(got.ok(), c.ok) << c.value;
    if (got.ok()) {
      EXPECT_EQ(*got, c.value);
    } else {
      EXPECT_EQ(got.error().message(), "--save-fileparts must point to a directory");
    }
  }
  // A command that does not define the option is treated as if it were not given, not as an error.
  command::OptionSet without;
  EXPECT_EQ(*lookupFilePartsOutDir(without), "");
}

TEST(MediaTypes, SystemTableOverBuiltIns) {
  kivo::testing::TempDir dir;
  // A line holds a type and then its extensions, separated by tabs or blanks. Comments and empty
  // lines are skipped, and "CSV2" is stored as ".csv2", in lower case and with a dot.
  dir.write("mime.types", "# comment\ntext/x-custom\tcst CSV2\napplication/pdf pdf\n\n");
  auto table = flagparse::detail::loadMediaTypes(dir.file("mime.types"));
  EXPECT_EQ(table[".cst"], "text/x-custom");
  EXPECT_EQ(table[".csv2"], "text/x-custom");
  EXPECT_EQ(table[".png"], "image/png");  // built in
  // A missing system file is no error; the built-in types remain.
  auto builtinsOnly = flagparse::detail::loadMediaTypes(dir.file("absent"));
  EXPECT_EQ(builtinsOnly[".pdf"], "application/pdf");
  EXPECT_EQ(builtinsOnly[".json"], "application/json");
  // The lookup ignores case, and a name without an extension simply has no type.
  EXPECT_EQ(mediaTypeByExtension(".PDF"), "application/pdf");
  EXPECT_EQ(mediaTypeByExtension(""), "");
}

// A StdinText over a file holding `content`, kept open for the test.
struct StdinFixture {
  // Declared before the file handle so that it is destroyed after it: the descriptor is closed
  // before the directory goes away.
  kivo::testing::TempDir dir;
  FileHandle file;
  explicit StdinFixture(const std::string& content) {
    dir.write("stdin", content);
    file = FileHandle(::open(dir.file("stdin").c_str(), O_RDONLY | O_CLOEXEC));
  }
};

TEST(StdinText, ReadsToTheEndWithinTheLimitAndOnlyOnce) {
  struct Case {
    std::string content;
    size_t limit;
    std::string code;   // empty: accepted
    std::string error;  // a part of the message
  } cases[] = {
      {"", 10, "", ""},
      {"0123456789", 10, "", ""},
      {std::string(200000, 'x'), 200000, "", ""},  // several reads, exactly at the limit
      {std::string(200001, 'x'), 200000, "KIVOCLI_ERR_USAGE", "larger than 200000 bytes"},
      {"01234567890", 10, "KIVOCLI_ERR_USAGE", "larger than 10 bytes"},
      {std::string(3u << 20, 'x'), 2u << 20, "KIVOCLI_ERR_USAGE", "larger than 2 MiB"},
      {"ab\xc3\xa9\xc3", 10, "KIVOCLI_ERR_USAGE", "not UTF-8: invalid byte at offset 4"},
  };
  // The limit is inclusive: 200,000 bytes pass and one more fails. A limit of 2u << 20 is reported
  // as "2 MiB", others as bytes. In the last case "ab" takes offsets 0 and 1 and the two-byte é
  // takes 2 and 3, so the cut-off sequence is at offset 4.
  for (const auto& c : cases) {
    StdinFixture in(c.content);
    StdinText input(in.file.fd(), c.limit);
    auto got = input.take();
    EXPECT_EQ(got.ok() ? "" : codeOf(got.error()), c.code) << c.error;
    if (got.ok()) {
      // Comparing inside EXPECT_TRUE keeps a failure from printing 200,000 characters; the size is
      // shown instead.
      EXPECT_TRUE(*got == c.content) << c.content.size();
    } else {
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
    // A second take() is refused whether the first succeeded or failed, because the stream has
    // already been consumed.
    auto again = input.take();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(codeOf(again.error()), "KIVOCLI_ERR_USAGE");
  }
  // Reading from descriptor -1 fails in the system call, which is an I/O error and not the user's
  // mistake.
  StdinText unreadable(-1);
  auto failed = unreadable.take();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(codeOf(failed.error()), "KIVOCLI_ERR_IO") << failed.error().message();
}

TEST(StdinText, OnlyALoneDashTextPartReadsIt) {
  StdinFixture in("from stdin");
  Parts parts;
  parts.add(PartKind::text, "-");
  // The type goes to the part added last, the one read from standard input, so it has to be set
  // before the next part is added.
  ASSERT_FALSE(parts.setMediaType("text/markdown"));
  parts.add(PartKind::text, "--");
  parts.add(PartKind::text, " -");
  // This is a JSON string holding a dash. Data parts do not read standard input here, and the
  // value must come through as "-".
  parts.add(PartKind::data, R"("-")");
  StdinText input(in.file.fd());
  auto got = parts.parse(input);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].text(), "from stdin");
  EXPECT_EQ((*got)[0].mediaType, "text/markdown");
  EXPECT_EQ((*got)[1].text(), "--");
  EXPECT_EQ((*got)[2].text(), " -");
  EXPECT_EQ((*got)[3].data(), model::Json("-"));
}

}  // namespace
