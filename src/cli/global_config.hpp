// The per-invocation state every command shares (globalConfig) and the replaceable collaborators of
// the command tree (deps). Every command file includes this header, and the root includes the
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
#include "flagparse/flagparse.hpp"
#include "output/printer.hpp"
#include "protocol/client/client.hpp"
#include "protocol/http/http.hpp"
#include "protocol/model/task.hpp"

namespace kivo::cli {

// The command framework's names, used unqualified by every command.
using command::Args;
using command::ArgsValidator;
using command::Command;
using command::Option;
using command::OptionSet;
using command::RunFunc;
using command::SliceValue;
using command::Value;
using command::ArbitraryArgs;
using command::ExactArgs;
using command::MaximumNArgs;
using command::NoArgs;

// Annotation keys used across the tree.
inline constexpr const char* kAgentCallAnnotation = "kivo-cli/agent-call";  // commands that call agents
inline constexpr const char* kNotFromDiscoveredFile = "kivo-cli/not-from-discovered-file";

// The per-invocation state: created once by Execute, passed by reference to every command
// constructor, alive until exit. The option fields hold the parsed values (after the pre-run, also
// the values that came from configuration).
struct globalConfig {
  // Results go to `out`; warnings and errors to `errOut` (standard error when null).
  explicit globalConfig(std::ostream& out, std::ostream* errOut = nullptr);

  std::string output = "text";                  // --output; "text" until parsed
  flagparse::URLOrPath agentCard;               // --agent-card, the reference as typed
  std::string catalog;                          // --catalog
  std::string catalogDir;                       // from deps: catalog registry directory ("" = default)
  std::string contactsFile;                     // from deps: contact book path ("" = default)
  std::string cacheDir;                         // from deps: card cache directory ("" = default)
  std::string url;                              // --endpoint
  std::vector<std::string> transports;          // --transport, in the order given
  flagparse::ServiceParams svcParams;           // --svc-param entries in order, and --auth
  std::string a2aVersion;                       // --a2a-version
  std::string tenant;                           // --tenant
  Duration timeout = std::chrono::seconds(30);  // --timeout
  bool verbose = false;                         // --verbose
  bool insecureGRPC = false;                    // --insecure
  std::string caCert;                           // --ca-cert
  std::string unixSocket;                       // --unix-socket
  std::string configPath;                       // --config
  std::vector<std::string> credentialHelpers;   // --credential-helper texts, in the order given
  std::string oauthMode = "off";                // --oauth
  std::vector<std::string> oauthClients;        // --oauth-clients texts, in the order given
  std::string oauthDefaultClientID;             // --oauth-default-client-id
  std::string oauthStore = "file";              // --oauth-store
  std::atomic<bool> bearerChallenged{false};    // an agent answered with a bearer challenge
  std::string cardURL;                          // the URL the resolved card was fetched from
  std::shared_ptr<const protocol::model::AgentCard> resolvedCard;  // the card the client was built from
  // The HTTP transport of the invocation: the Unix-socket one for --unix-socket, replaced by initTLS when
  // --ca-cert is set; none means the default transport. rootCAs keeps the --ca-cert pool for gRPC.
  protocol::http::TransportPtr httpTransport;
  std::optional<cacert::Pool> rootCAs;
  std::once_flag insecureWarning;               // the plaintext warnings are printed once each
  std::once_flag insecureOAuthWarning;
  bool pluginsEnabled = false;                 // command plugins were added to the tree
  std::vector<clicfg::FlagBinding> bindings;   // where each option's value came from (pre-run)
  std::shared_ptr<const clicfg::Store> store;  // the configuration loaded by the pre-run, or none
  Error earlyConfigError;                      // why the early configuration load failed, if it did
  std::ostream* errOut = nullptr;              // warnings and errors; null means standard error
  // The event handlers built by initEventHandlers (save file parts, then print), and the number of
  // events handleEvent has passed to them.
  std::vector<std::function<Error(const protocol::model::Event&)>> handlers;
  int eventsHandled = 0;
  output::Printer printer;                     // results, on `out`

  // The environment for child processes: none when no configuration was loaded, else the process
  // environment with the keys of the local and global files that it lacks.
  std::optional<std::vector<std::string>> Environ() const;

  // Where warnings and errors go: errOut, else standard error.
  std::ostream& errStream() const;

  // The verbose diagnostic log: with --verbose, "# " + text + line break on errStream(); else nothing.
  void logLine(std::string_view text) const;
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) const {
    if (verbose) logLine(fmt::format(f, std::forward<A>(args)...));
  }
};

// The replaceable collaborators of the command tree. Empty fields take their defaults in newRootCmd.
struct deps {
  // Follows a sent message by polling when the agent does not stream (default: polling::Stream).
  std::function<Stream<protocol::model::Event>(const Context&, const protocol::client::Client&,
                                               const protocol::model::SendMessageRequest&, Duration)>
      poller;
  // Loads the configuration (default: clicfg::Load).
  std::function<Result<clicfg::Store>(const clicfg::LoadOpts&)> cfgLoader;
  // True when standard input and standard output are both character devices (terminals, /dev/null).
  std::function<bool()> isTerminal;
  // A context cancelled when the process receives an interrupt (Ctrl-C), and its cancel operation
  // (which also stops watching for the signal).
  std::function<std::pair<Context, CancelFunc>(const Context&)> notifyInterrupt;
  std::string catalogDir;    // empty: the catalog registry's default location
  std::string contactsFile;  // empty: the contact book's default location
  std::string cacheDir;      // empty: the card cache's default location
  // True when standard error is a terminal (interactive sign-in is possible).
  std::function<bool()> authInteractive;
  // Opens a URL in a browser; none by default (sign-in prints the URL instead).
  std::function<void(const std::string&)> openURL;
  std::string oauthDir;    // empty: the grant store's default directory
  Duration authTimeout{};  // sign-in time limit; zero means 300 seconds
};

}  // namespace kivo::cli
