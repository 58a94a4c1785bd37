// The root command: global options, the tree of commands, the pre-run, and the rendering of errors.
#include "cli/root.hpp"

#include <algorithm>
#include <array>
#include <iostream>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "cli/commands.hpp"
#include "cli/config_setup.hpp"
#include "cli/event_handlers.hpp"
#include "cli/oauth_calls.hpp"
#include "cli/version.hpp"
#include "clierr/clierr.hpp"
#include "polling/polling.hpp"
#include "unixsocket/unixsocket.hpp"

namespace kivo::cli {

namespace {

constexpr const char* kRootLong =
    "Discover, message, and manage A2A agents from your terminal.\n\n"
    "Pick the agent with --agent-card (a host, a card URL or a card file) or\n"
    "--endpoint with --transport. Every flag can also come from an KIVOCLI_*\n"
    "environment variable or a config file; kivo config show prints where each\n"
    "value came from.";

// ---- options of features kivo does not have yet ------------------------------------------------------

// The value of an option whose feature is not built: any use is refused, so nothing typed is accepted
// and then ignored. The parser wraps the error; the root's option-error handler finds it and reports
// it alone as a usage error.
class NotAvailableError final : public ErrorNode {
 public:
  explicit NotAvailableError(std::string name) : name_(std::move(name)) {}
  std::string message() const override { return "--" + name_ + " is not available yet"; }

 private:
  std::string name_;
};

class NotAvailableValue final : public Value {
 public:
  explicit NotAvailableValue(std::string name) : name_(std::move(name)) {}
  Error set(std::string_view) override { return Error(std::make_shared<NotAvailableError>(name_)); }
  std::string string() const override { return {}; }
  std::string type() const override { return "string"; }

 private:
  std::string name_;
};

// The global options of features still to come: none at the moment.
constexpr std::array<const char*, 0> kNotAvailableOptions{};

Error declareNotAvailableOptions(OptionSet& o) {
  for (const char* name : kNotAvailableOptions) {
    Option& opt = o.var(std::make_unique<NotAvailableValue>(name), name, "", "not available yet");
    opt.hidden = true;
    if (Error err = o.setAnnotation(name, kNotAvailableAnnotation, {"true"})) return err;
  }
  return {};
}

// ---- global options ----------------------------------------------------------------------------------

Error declareGlobalOptions(Command& root, GlobalConfig& gc) {
  OptionSet& o = root.persistentOptions();
  o.stringVar(gc.output, "output", "o", "text",
              "Output format: text, json (indented), or jsonl (one compact JSON object per line)")
      .completions = {"text", "json", "jsonl"};
  o.var(gc.agentCard, "agent-card", "a",
        "Agent Card reference: host/origin, full card URL, local file path, an AI Catalog entry identifier, "
        "or a "
        "contact name");
  o.stringVar(gc.catalog, "catalog", "", "",
              "AI Catalog to resolve --agent-card in: a registered catalog name, or a catalog URL (experimental)");
  o.stringVar(
      gc.url, "endpoint", "e", "",
      "Agent interface URL for a direct connection; skips card resolution and requires a single --transport "
      "flag");
  o.stringArrayVar(
       gc.transports, "transport", "", {},
       "Transport preference: rest, jsonrpc, grpc, or an installed plugin name (repeatable, highest "
       "preference first)")
      .completions = {"rest", "jsonrpc", "grpc"};
  o.stringVar(gc.a2aVersion, "a2a-version", "", "",
              "Controls which a2a-protocol version client will advertise to the server.");
  gc.svcParams.attach(o);
  o.stringVar(gc.tenant, "tenant", "", "", "Tenant identifier");
  o.durationVar(gc.timeout, "timeout", "", std::chrono::seconds(30), "Request timeout");
  o.boolVar(gc.verbose, "verbose", "v", false, "Verbose output to stderr");
  o.boolVar(gc.insecureGRPC, "insecure", "", false, "Use insecure (plaintext) gRPC transport credentials");
  o.stringVar(gc.caCert, "ca-cert", "", "",
              "Trust only the CA certificates in this PEM file for TLS connections");
  o.stringVar(gc.unixSocket, "unix-socket", "", "",
              "Send every HTTP request and gRPC connection through the Unix socket at this path");
  o.var(gc.credentialHelpers, "credential-helper", "",
        "Credential helper returning the headers for an agent: [scope=]path (repeatable)");
  o.stringVar(gc.configPath, "config", "", "",
              "Load configuration from an explicit file (.yaml, .json, or .env) in place of the local .env");
  o.stringVar(gc.oauthMode, "oauth", "", "off",
              "OAuth for agent calls: off (default), auto (sign in when an agent requires it), or cached (use "
              "stored grants only); see kivo auth login --help")
      .completions = {"off", "auto", "cached"};
  o.var(gc.oauthClients, "oauth-clients", "",
        "OAuth client registration as JSON: "
        "{\"authority\":\"<issuer>\",\"client_id\":\"<id or CIMD URL>\",\"scopes\":[...],\"omit_resource\":false} "
        "(repeatable; a JSON array is also accepted)");
  o.stringVar(gc.oauthDefaultClientId, "oauth-default-client-id", "", std::string(kDefaultOAuthClientId),
              "OAuth client ID used with authorization servers that support Client ID Metadata Documents when no "
              "oauth-clients entry matches; empty disables it");
  o.stringVar(gc.oauthStore, "oauth-store", "", "file",
              "Where OAuth grants are stored: file (~/.config/kivo-cli/oauth/grants.json) or keychain (tokens in "
              "the OS keychain)")
      .completions = {"file", "keychain"};
  return declareNotAvailableOptions(o);
}

// Options that a configuration file found by searching upward may not set: they decide where requests
// and credentials go (the Unix socket, the trusted CAs, the credential helpers, which are programs kivo
// runs, the catalog an agent is looked up in), whether gRPC runs without TLS, and where an agent's files
// are written. Such a file may come from whoever could write to a parent directory.
constexpr std::string_view kGuardedOptions[] = {"unix-socket", "credential-helper", "ca-cert",
                                           "catalog",     "insecure",          "save-fileparts",
                                           "oauth",       "oauth-clients",     "oauth-default-client-id",
                                           "oauth-store"};

// Marks the guarded options wherever they are declared: the global ones on the root, the command
// ones on every command that has them.
Error guardOptions(Command& root) {
  Error failed;
  root.walk([&failed](Command& c) {
    for (OptionSet* set : {&c.persistentOptions(), &c.options()}) {
      for (const auto& option : set->shared()) {
        bool guarded = std::find(std::begin(kGuardedOptions), std::end(kGuardedOptions), option->name) !=
                       std::end(kGuardedOptions);
        if (failed || !guarded) continue;
        failed = set->setAnnotation(option->name, kNotFromDiscoveredFile, {"true"});
      }
    }
  });
  return failed;
}

// ---- the diagnostic logger ---------------------------------------------------------------------------

// With --verbose every record goes to the verbose log ("# message key=value ..."); without it, records
// the default logger accepts go to it. Either way the URLs in a record are redacted.
// The record with every URL in its message and attribute values redacted, as the verbose log does.
log::Record redacted(const log::Record& r) {
  log::Record out = r;
  out.message = clierr::redactUrlsIn(out.message);
  for (auto* attrs : {&out.loggerAttrs, &out.attrs}) {
    for (auto& a : *attrs) a.value = clierr::redactUrlsIn(a.value);
  }
  return out;
}

class DiagnosticHandler final : public log::Handler {
 public:
  DiagnosticHandler(const GlobalConfig& gc, log::Logger fallback) : gc_(gc), fallback_(std::move(fallback)) {}

  bool enabled(log::Level level) const override { return gc_.verbose || fallback_.enabled(level); }

  void handle(const log::Record& r) override {
    if (gc_.verbose) {
      std::string line = r.message;
      for (const auto* attrs : {&r.loggerAttrs, &r.attrs}) {
        for (const auto& a : *attrs) line += " " + a.key + "=" + a.value;
      }
      std::lock_guard<std::mutex> lock(mu_);
      gc_.logLine(line);
      return;
    }
    if (!fallback_.handler() || !fallback_.enabled(r.level)) return;
    // The default logger writes to standard error itself, past errStream(): its texts are redacted and
    // escaped here.
    log::Record safe = redacted(r);
    safe.message = escapeControls(safe.message);
    for (auto* attrs : {&safe.loggerAttrs, &safe.attrs}) {
      for (auto& a : *attrs) {
        a.key = escapeControls(a.key);
        a.value = escapeControls(a.value);
      }
    }
    // It writes past the routed streams too: the status line of a wait is erased first.
    std::unique_lock<std::mutex> quiet;
    if (output::StatusLine* status = gc_.statusLine.load()) quiet = status->hold();
    fallback_.handler()->handle(safe);
  }

 private:
  const GlobalConfig& gc_;
  log::Logger fallback_;
  std::mutex mu_;
};

// ---- the tree ----------------------------------------------------------------------------------------

// Turns the failures of a command's argument validator into usage errors with the validator's message.
void markUsageErrors(Command& root) {
  root.flagErrorFunc = [](Command&, const Error& err) -> Error {
    if (const auto* na = as<NotAvailableError>(err)) return clierr::usage(na->message());
    return clierr::usage(err.message());
  };
  root.walk([](Command& c) {
    if (!c.args) return;
    ArgsValidator inner = std::move(c.args);
    c.args = [inner](Command& cmd, const Args& args) -> Error {
      if (Error err = inner(cmd, args)) return clierr::usage(err.message());
      return {};
    };
  });
}

}  // namespace

// ---- Deps --------------------------------------------------------------------------------------------

Deps completeDeps(Deps d) {
  if (!d.poller) {
    d.poller = [](const Context& ctx, const protocol::client::Client& client,
                  const protocol::model::SendMessageRequest& req,
                  Duration interval) { return polling::sendAndPoll(ctx, client, req, interval); };
  }
  if (!d.cfgLoader) d.cfgLoader = [](const clicfg::LoadOpts& o) { return clicfg::load(o); };
  if (!d.openUrl) d.openUrl = browserOpener();
  return d;
}

// ---- pre-run -----------------------------------------------------------------------------------------

// The steps, in order: configuration, the Unix-socket transport, the credential-helper source, OAuth,
// the diagnostic logger, the output mode, the event handlers.
Error preRun(GlobalConfig& gc, const Deps& d, Command& cmd, const Args&) {
  // Configuration: check and load, refuse keys of features not available yet, bind every option, warn
  // about values refused from discovered files.
  if (Error err = configPreRun(gc, d, cmd)) return err;

  // Unix socket: every HTTP request of the command (card fetches, agent calls) goes to the socket.
  if (!gc.unixSocket.empty()) gc.httpTransport = unixsocket::newTransport(gc.unixSocket);

  // Credential helpers: one source, and so one cache, for every call and card fetch of the command.
  if (!gc.credentialHelpers.helpers().empty()) {
    gc.credentials = std::make_shared<credhelper::Source>(gc.credentialHelpers.helpers());
    gc.credentials->logf = [&gc](const std::string& line) { gc.logLine(line); };
  }

  // OAuth: the options checked, and the Manager built unless --oauth is off.
  if (Error err = initOAuth(gc, d)) return err;

  // Diagnostic logger: the protocol library and every later call of the command log through it.
  auto handler = std::make_shared<DiagnosticHandler>(gc, log::defaultLogger());
  cmd.setContext(log::withLogger(cmd.context(), log::Logger(handler)));

  // Output mode.
  if (gc.output != "text" && gc.output != "json" && gc.output != "jsonl") {
    return clierr::usage(fmt::format("invalid --output {} (want text or json)", quote(gc.output)));
  }
  gc.printer.mode = gc.output;
  return initEventHandlers(gc, cmd);
}

Result<std::unique_ptr<Command>> newRootCmd(GlobalConfig& gc, Deps din) {
  auto d = std::make_shared<const Deps>(completeDeps(std::move(din)));
  // Early, silent configuration load: its error wins over option and argument errors.
  earlyConfigLoad(gc, *d);

  gc.catalogDir = d->catalogDir;
  gc.contactsFile = d->contactsFile;
  gc.cacheDir = d->cacheDir;

  auto root = std::make_unique<Command>();
  root->use = "kivo";
  root->shortHelp = "CLI for the Agent-to-Agent protocol";
  root->longHelp = kRootLong;
  root->version = currentVersion().version;
  root->args = arbitraryArgs();
  root->run = [](Command& c, const Args& args) -> Error {
    if (args.empty()) return c.printHelp();
    return clierr::usage(fmt::format("unknown command {} for {}", quote(args[0]), quote(c.commandPath())));
  };
  root->persistentPreRun = [&gc, d](Command& c, const Args& args) { return preRun(gc, *d, c, args); };

  if (Error err = declareGlobalOptions(*root, gc)) return err;

  // Subcommands, in the order of the command table (help lists them sorted).
  root->addCommand(newCardCmd(gc));
  root->addCommand(newSendCmd(gc, *d));
  root->addCommand(newChatCmd(gc, *d));
  root->addCommand(newTaskCmd(gc));
  root->addCommand(newCatalogCmd(gc));
  root->addCommand(newContactCmd(gc));
  root->addCommand(newConfigCmd(gc));
  root->addCommand(newAuthCmd(gc, *d));
  root->addCommand(newTransportCmd(gc));
  root->addCommand(newSkillCmd(gc));
  root->addCommand(newHookCmd(gc));
  root->addCommand(newVersionCmd(gc));
  root->addCommand(newPluginCmd(gc));
  if (Error err = guardOptions(*root)) return err;

  root->initDefaultCommands();
  if (gc.pluginsEnabled) addCommandPlugins(*root);
  markUsageErrors(*root);
  wrapConfigCheck(*root, gc, d);
  wrapSignIn(*root, gc, d);
  return root;
}

// ---- errors and the entry point ----------------------------------------------------------------------

int renderError(GlobalConfig& gc, const Error& err) {
  clierr::ClassifiedError c = clierr::classify(err).value_or(clierr::ClassifiedError());
  if (gc.output == "json" || gc.output == "jsonl") gc.printer.mode = gc.output;
  std::ostream& e = gc.errStream();
  if (gc.printer.isJson()) {
    if (gc.printer.printJson(c.toJson())) e << "Error: " << err.message() << "\n";
  } else {
    e << "Error: " << c.text << "\n";
    if (!c.hint.empty()) e << "hint: " << c.hint << "\n";
  }
  e.flush();
  return c.exitCode;
}

namespace {

// Builds the command tree into `root` and runs the command the arguments name.
int executeIn(std::unique_ptr<Command>& root, GlobalConfig& gc, Deps d, const Args& args) {
  auto built = newRootCmd(gc, std::move(d));
  if (!built) return renderError(gc, built.error());
  root = built.take();
  root->setOut(gc.printer.out);
  root->setErr(&gc.errStream());
  auto [cmd, err] = root->execute(args);
  if (err) return renderError(gc, err);
  return 0;
}

}  // namespace

int executeArgs(GlobalConfig& gc, Deps d, const Args& args) {
  std::unique_ptr<Command> root;
  return executeIn(root, gc, std::move(d), args);
}

int runProgram(int argc, char** argv) {
  GlobalConfig gc(std::cout);
  Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::unique_ptr<Command> root;
  int code = executeIn(root, gc, Deps{}, args);
  // The process ends as soon as this returns, so the tree (every command with its options and
  // closures, a quarter of a short command's instructions to take apart) is left as it is; the run's
  // state in gc is still closed normally, flushing what it holds.
  (void)root.release();
  return code;
}

}  // namespace kivo::cli
