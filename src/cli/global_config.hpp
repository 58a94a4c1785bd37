// The per-invocation state every command shares (GlobalConfig) and the replaceable collaborators of
// the command tree (Deps). Every command file includes this header, and the root includes the
// commands, so the state lives apart from the root to keep the includes pointing one way.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "base/stream.hpp"
#include "cacert/cacert.hpp"
#include "clicfg/clicfg.hpp"
#include "command/command.hpp"
#include "credhelper/credhelper.hpp"
#include "flagparse/flagparse.hpp"
#include "output/printer.hpp"
#include "output/status_line.hpp"
#include "oauthstore/clients.hpp"
#include "oauthstore/store.hpp"
#include "output/terminal.hpp"
#include "protocol/client/client.hpp"
#include "protocol/http/http.hpp"
#include "protocol/model/card.hpp"
#include "protocol/model/task.hpp"
#include "protocol/oauth/oauth.hpp"

namespace kivo::cli {

// The command framework's names, used unqualified by every command.
using command::arbitraryArgs;
using command::Args;
using command::ArgsValidator;
using command::Command;
using command::exactArgs;
using command::maximumNArgs;
using command::noArgs;
using command::Option;
using command::OptionSet;
using command::RunFunc;
using command::SliceValue;
using command::Value;

// Annotation keys used across the tree.
inline constexpr const char* kAgentCallAnnotation = "kivo-cli/agent-call";  // commands that call agents
inline constexpr const char* kNotFromDiscoveredFile = "kivo-cli/not-from-discovered-file";
// Options of features kivo does not have yet: hidden from help, refused on the command line and in
// configuration with "--<name> is not available yet".
inline constexpr const char* kNotAvailableAnnotation = "kivo-cli/not-available-yet";

// The per-invocation state: created once by runProgram, passed by reference to every command
// constructor, alive until exit. The option fields hold the parsed values (after the pre-run, also
// the values that came from configuration).
struct GlobalConfig {
  // Results go to `out`; warnings and errors to `errOut` (standard error when null).
  explicit GlobalConfig(std::ostream& out, std::ostream* errOut = nullptr);

  // ---- connection: which agent, over what, with which credentials
  flagparse::UrlOrPath agentCard;               // --agent-card, the reference as typed
  std::string catalog;                          // --catalog: a registered catalog name or a catalog URL
  std::string catalogDir;                       // the AI Catalog store (from Deps; empty: the default)
  std::string contactsFile;                     // the contact book (from Deps; empty: the default)
  std::string cacheDir;                         // the card cache root (from Deps; empty: the default)
  std::string url;                              // --endpoint
  std::vector<std::string> transports;          // --transport, in the order given
  flagparse::ServiceParamOptions svcParams;     // --svc-param entries in order, and --auth
  std::string a2aVersion;                       // --a2a-version
  std::string tenant;                           // --tenant
  Duration timeout = std::chrono::seconds(30);  // --timeout
  bool insecureGRPC = false;                    // --insecure
  std::string caCert;                           // --ca-cert
  std::string unixSocket;                       // --unix-socket
  credhelper::Flag credentialHelpers;           // --credential-helper, in the order given
  // The source of helper headers, created by the pre-run when at least one helper is configured.
  std::shared_ptr<credhelper::Source> credentials;
  // The HTTP transport of the invocation: the Unix-socket one for --unix-socket, replaced by initTLS
  // when --ca-cert is set; none means the default transport. rootCAs keeps the --ca-cert pool for gRPC.
  protocol::http::TransportPtr httpTransport;
  std::optional<cacert::Pool> rootCAs;
  std::string cardUrl;             // the URL the resolved card was fetched from
  // The last card request carried authorization of the user's own (--auth, an --svc-param or a
  // credential-helper header named Authorization), so no stored OAuth token went with it.
  bool cardAuthorized = false;
  std::shared_ptr<const protocol::model::AgentCard> resolvedCard;  // the card clients are built from
  std::once_flag insecureWarning;  // the plaintext-credential warning is printed once

  // ---- OAuth (oauth_calls.hpp)
  std::string oauthMode = "off";                    // --oauth: off, auto or cached
  oauthstore::ClientsFlag oauthClients;             // --oauth-clients
  std::string oauthDefaultClientId;                 // --oauth-default-client-id
  std::string oauthStore = "file";                  // --oauth-store: file or keychain
  std::shared_ptr<protocol::oauth::Manager> oauth;  // built by initOAuth (mode not off) or requireOAuth
  std::function<Error()> buildOAuth;                // builds `oauth` on first need; set by initOAuth
  // The last HTTP response was a 401 Bearer challenge to a request without Authorization (OAuth off).
  std::atomic<bool> bearerChallenged{false};
  std::once_flag insecureOAuthWarning;  // no tokens over plaintext gRPC from a discovered file: once
  std::atomic<int> printedEvents{0};    // events the running command has printed

  // ---- output: results on `out` through the printer, warnings and the verbose log on errStream()
  std::string output = "text";     // --output; "text" until parsed
  bool verbose = false;            // --verbose
  std::ostream* errOut = nullptr;  // warnings and errors; null means standard error
  output::Printer printer;         // results, on `out`
  // The event handlers built by initEventHandlers: save file parts, then print.
  std::vector<std::function<Error(const protocol::model::Event&)>> handlers;
  // The status line while kivo waits for an agent (WaitStatus), else null. Writers to standard error
  // that bypass errStream() hold it first.
  std::atomic<output::StatusLine*> statusLine{nullptr};

  // ---- configuration
  std::string configPath;                     // --config
  Error earlyConfigError;                     // why the early configuration load failed, if it did
  // The "plugins-enabled" setting, read once by the early load: command plugins join the tree only
  // when it is true.
  bool pluginsEnabled = false;
  std::vector<clicfg::FlagBinding> bindings;  // where each option's value came from (pre-run)
  std::shared_ptr<const clicfg::Store> configStore;  // the configuration the pre-run loaded

  // The environment of programs kivo starts for the user (transport plugins): kivo's own, plus the
  // configuration files' values it does not set (clicfg::Store::childEnvironment).
  std::vector<std::string> childEnvironment() const;

  // Where warnings and errors go: errOut, else standard error, through an escaping stream so that no
  // control character in them (from an agent's error message, a file name, a logged value) reaches the
  // terminal. Everything kivo writes on standard error is written through it.
  std::ostream& errStream() const;

  // The verbose diagnostic log: with --verbose, "# " + text + line break on errStream(); else nothing.
  // Every URL in the text is redacted (clierr::redactUrlsIn), so a log line needs no care of its own.
  void logLine(std::string_view text) const;
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) const {
    if (verbose) logLine(fmt::format(f, std::forward<A>(args)...));
  }

 private:
  mutable output::EscapingStream errEscaping_;
};

// The replaceable collaborators of the command tree. Empty fields take their defaults in newRootCmd.
struct Deps {
  // Follows a sent message by polling when the agent does not stream (default: polling::Stream).
  std::function<Stream<protocol::model::Event>(const Context&, const protocol::client::Client&,
                                               const protocol::model::SendMessageRequest&, Duration)>
      poller;
  // Loads the configuration (default: clicfg::Load).
  std::function<Result<clicfg::Store>(const clicfg::LoadOpts&)> cfgLoader;
  // The AI Catalog store directory; empty: $AI_CATALOG_CACHE_DIR, else ~/.ai-catalog.
  std::string catalogDir;
  // The contact book file; empty: ~/.config/kivo-cli/catalog.json.
  std::string contactsFile;
  // The card cache root; empty: the per-user cache directory followed by "kivo-cli".
  std::string cacheDir;
  // The OAuth grant store directory; empty: ~/.config/kivo-cli/oauth.
  std::string oauthDir;
  // The OS credential store of --oauth-store keychain; empty: the Secret Service through libsecret.
  std::shared_ptr<oauthstore::Keyring> keyring;
  // How long a sign-in may take.
  Duration signInTimeout = std::chrono::seconds(300);
  // Whether a sign-in may ask the user; empty: standard error is a terminal.
  std::function<bool()> signInInteractive;
  // Opens an authorization URL for the user; empty: the program named by $BROWSER, when set, else
  // the URL is only printed.
  std::function<void(const std::string&)> openUrl;
};

}  // namespace kivo::cli
