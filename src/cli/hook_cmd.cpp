// `kivo hook` and `kivo hook probe`: the agent-harness hook that adds the user's contacts and the agents
// discovered on sites of the conversation, and the detached prober it starts. The hook never fails the
// harness: every error is logged (seen with --verbose) and it exits 0, printing valid output or nothing.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "aicatalog/registry.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "cli/agents.hpp"
#include "cli/commands.hpp"
#include "cli/version.hpp"
#include "discover/hook.hpp"
#include "discover/memo.hpp"
#include "discover/prober.hpp"

namespace kivo::cli {

namespace {

constexpr const char* kHookShort = "Agent harness hook: add contacts and discovered agents to the conversation";

constexpr const char* kHookLong =
    "Reads an agent harness hook event (JSON) on stdin and prints the context to add\n"
    "to the conversation in the Claude Code hook output format, or nothing.\n\n"
    "  SessionStart        the contact book (trusted agents); after a compaction, also\n"
    "                      the agents discovered earlier in the session. Agents in\n"
    "                      registered AI Catalogs are not listed.\n"
    "  UserPromptSubmit    agents discovered at origins of URLs in the prompt\n"
    "  PostToolBatch       agents discovered at origins of URLs in the calls of\n"
    "  PostToolUse         --discovery-scan-tools\n\n"
    "Discovery looks for an agent card at /.well-known/agent-card.json and an AI\n"
    "Catalog at /.well-known/ai-catalog.json on each origin. The hook never makes\n"
    "network requests. Origins without cached results are probed by a detached\n"
    "background process, and agents found are reported by a later event, or by the\n"
    "same one when --discovery-wait gives the probe time to finish. Each piece of\n"
    "context is added once per session.\n\n"
    "Disable discovery with \"discovery: false\" in the user config or KIVOCLI_DISCOVERY=false.\n"
    "The discovery settings are not read from a .env found in the working directory\n"
    "or its parents.\n"
    "Discovery refuses link-local addresses, such as the IPv4 cloud metadata endpoint,\n"
    "and redirects from a public address to an internal one, unless the host is allowed\n"
    "with --discovery-allow-host.";

constexpr const char* kProbeShort =
    "Fetch the agent cards and AI Catalogs of origins into the card cache (started by kivo hook)";

// The largest hook event read: far above any real event (a tool response holding a whole web page),
// and a bound on what a harness can make the hook hold.
constexpr size_t kMaxEventBytes = 32 << 20;
// The whole run of one probe process.
constexpr auto kProbeProcessLimit = std::chrono::seconds(15);

struct HookFlags {
  bool discovery = true;
  std::vector<std::string> allowHosts;
  std::vector<std::string> scanTools;
  Duration wait{};
  // Set when the root pre-run failed: the hook and the probe then do nothing.
  bool preRunFailed = false;
};

void logHookError(const GlobalConfig& gc, const Error& err) {
  gc.logf("hook: {}", err.message());
}

Result<std::string> readEvent() {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return wrap(pathError("read", "/dev/stdin", errno), "reading hook event");
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxEventBytes) return errorf("reading hook event: larger than {} bytes", kMaxEventBytes);
  }
}

// The memo of the contacts block, beside the card cache; see discover/memo.hpp.
constexpr const char* kContactsMemoName = "hook-contacts.memo";
// The program itself: a memo made by another build of kivo is not used.
constexpr const char* kOwnExecutable = "/proc/self/exe";

// What a contacts memo is valid for: this version of kivo, this contact book and this card cache.
std::string contactsMemoKey(const std::string& bookPath, const cardcache::Cache& cache) {
  VersionInfo v = currentVersion();
  return fmt::format("{} {} {}\n{}\n{}", v.version, v.commit, v.date, bookPath, cache.dir());
}

// The contacts block built from the book and the cached cards, one entry per contact in name order,
// with each input file recorded in `memo` before it is read. False when something was logged on the
// way (an embedded card that does not parse): such a block is not memoised, so that every event logs it.
Result<bool> buildContactsBlock(const GlobalConfig& gc, const cardcache::Cache& cache, const std::string& bookPath,
                                discover::ContactsMemo& memo) {
  memo.inputs.push_back(discover::stampFile(kOwnExecutable));
  memo.inputs.push_back(discover::stampFile(bookPath));
  auto book = contacts::Book::load(bookPath);
  if (!book.ok()) return book.error();
  bool clean = true;
  std::vector<discover::ContactEntry> entries;
  book->forEach([&](const contacts::Contact& c) {
    discover::ContactEntry e;
    e.name = c.name;
    e.note = c.note;
    e.origin = c.origin();
    bool embedded = c.entry.hasData();
    if (!embedded && !cache.absent()) memo.inputs.push_back(discover::stampFile(cache.pathOf(c.storedUrl())));
    if (auto onHand = cachedContactCard(gc, cache, c)) {
      if (onHand->fetchedAt) memo.validUntil = std::min(memo.validUntil, *onHand->fetchedAt + kContactCardWindow);
      e.card = std::move(onHand->card);
    } else if (embedded) {
      clean = false;  // cachedContactCard logged why the embedded card did not parse
    }
    e.displayName = c.entry.displayName;
    e.description = c.entry.description;
    entries.push_back(std::move(e));
  });
  memo.block = discover::blockOfContacts(entries);
  return clean;
}

// The contacts block of this event: from the memo while nothing it was made from has changed, else
// built afresh and memoised. The memo only spares work: failing to write it changes nothing else.
Result<discover::ContactsBlock> loadContactsBlock(const GlobalConfig& gc, const cardcache::Cache& cache,
                                              const std::string& root) {
  auto bookPath = contactsPath(gc);
  if (!bookPath.ok()) return bookPath.error();
  std::string memoPath = root + "/" + kContactsMemoName;
  discover::ContactsMemo memo{.key = contactsMemoKey(*bookPath, cache)};
  if (auto block = discover::readContactsMemo(memoPath, memo.key, std::chrono::system_clock::now())) return *block;
  auto clean = buildContactsBlock(gc, cache, *bookPath, memo);
  if (!clean.ok()) return clean.error();
  memo.validFrom = std::chrono::system_clock::now();
  if (*clean) {
    if (Error e = discover::writeContactsMemo(memoPath, memo)) gc.logf("hook: saving the contacts memo: {}", e);
  }
  return std::move(memo.block);
}

std::vector<std::string> registeredCatalogSources(const GlobalConfig& gc) {
  std::string dir = gc.catalogDir;
  if (dir.empty()) {
    auto found = aicatalog::defaultDir();
    if (!found.ok()) {
      logHookError(gc, found.error());
      return {};
    }
    dir = *found;
  }
  auto registry = aicatalog::Registry::open(dir);
  if (!registry.ok()) {
    gc.logf("hook: reading AI Catalogs: {}", registry.error().message());
    return {};
  }
  std::vector<std::string> sources;
  for (const auto& c : registry->catalogs()) sources.push_back(c.source);
  return sources;
}

// The arguments of the background probe: the settings that decide where it may connect and what it
// trusts travel with it, the origins come last after "--".
std::vector<std::string> probeArgs(const GlobalConfig& gc, const HookFlags& f, const std::vector<std::string>& origins) {
  std::vector<std::string> args{"hook", "probe"};
  for (const auto& h : f.allowHosts) args.insert(args.end(), {"--discovery-allow-host", h});
  if (!gc.caCert.empty()) args.insert(args.end(), {"--ca-cert", gc.caCert});
  if (!gc.configPath.empty()) args.insert(args.end(), {"--config", gc.configPath});
  args.push_back("--");
  args.insert(args.end(), origins.begin(), origins.end());
  return args;
}

Error runHook(const GlobalConfig& gc, const HookFlags& f, output::Printer& printer) {
  auto input = readEvent();
  if (!input.ok()) return input.error();
  auto root = cacheRoot(gc);
  if (!root.ok()) return root.error();

  discover::Hook hook;
  hook.cards = cardcache::Cache(*root);
  auto contacts = loadContactsBlock(gc, hook.cards, *root);
  if (!contacts.ok()) return contacts.error();
  hook.contacts = contacts.take();
  hook.sessionDir = *root + "/sessions";
  hook.discovery = f.discovery;
  hook.scanTools = f.scanTools;
  hook.catalogSources = registeredCatalogSources(gc);
  hook.wait = f.wait;
  hook.spawn = [&gc, &f](const std::vector<std::string>& origins) {
    return discover::spawnDetached(probeArgs(gc, f, origins));
  };
  hook.logf = [&gc](const std::string& line) { gc.logf("hook: {}", line); };

  auto text = hook.run(*input);
  if (!text.ok()) return text.error();
  if (text->empty()) return {};
  return printer.write(*text);
}

Error runProbe(const Context& parent, GlobalConfig& gc, const HookFlags& f, const Args& args) {
  if (f.preRunFailed || !f.discovery) return {};
  if (Error e = initTLS(gc)) return e;
  auto root = cacheRoot(gc);
  if (!root.ok()) return root.error();

  std::vector<std::string> origins;
  for (const auto& a : args) {
    std::string origin = discover::originOf(a);
    if (origin.empty()) {
      gc.logf("skipping {}: not an http(s) origin", quote(a));
      continue;
    }
    origins.push_back(origin);
  }

  discover::Prober prober;
  prober.cards = cardcache::Cache(*root);
  prober.lockDir = *root + "/probes";
  prober.guard.allowHosts = f.allowHosts;
  if (gc.rootCAs) prober.rootCAs = gc.rootCAs->pem;
  prober.logf = [&gc](const std::string& line) { gc.logLine(line); };
  auto [ctx, cancel] = withTimeout(parent, kProbeProcessLimit);
  prober.probe(ctx, origins);
  cancel();
  return {};
}

std::unique_ptr<Command> newHookProbeCmd(GlobalConfig& gc, std::shared_ptr<HookFlags> f) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "probe <origin>...";
  cmd->shortHelp = kProbeShort;
  cmd->hidden = true;
  cmd->args = command::minimumNArgs(1);
  cmd->run = [&gc, f](Command& c, const Args& args) { return runProbe(c.context(), gc, *f, args); };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newHookCmd(GlobalConfig& gc) {
  auto f = std::make_shared<HookFlags>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "hook";
  cmd->shortHelp = kHookShort;
  cmd->longHelp = kHookLong;
  cmd->hidden = true;
  cmd->ignoreUnknownOptions = true;
  cmd->args = arbitraryArgs();

  OptionSet& p = cmd->persistentOptions();
  p.boolVar(f->discovery, "discovery", "", true, "Discover agents at origins of URLs in the conversation");
  p.stringArrayVar(f->allowHosts, "discovery-allow-host", "", {},
                   "Host that discovery may probe whatever address it resolves to (repeatable)");
  OptionSet& o = cmd->options();
  o.stringSliceVar(f->scanTools, "discovery-scan-tools", "", {"WebFetch", "WebSearch"},
                   "Tools whose calls are scanned for URLs");
  o.durationVar(f->wait, "discovery-wait", "", Duration::zero(),
                fmt::format("How long an event that starts probes waits for them, to report agents found in its "
                            "own output (at most {})",
                            "3s"));
  for (OptionSet* set : {&p, &o}) {
    for (const char* name : {"discovery", "discovery-allow-host", "discovery-wait"}) {
      if (set->lookup(name)) (void)set->setAnnotation(name, kNotFromDiscoveredFile, {"true"});
    }
  }

  // The root's pre-run (configuration, logger) runs as for any command, but its failure only stops the
  // hook quietly; option errors likewise.
  cmd->persistentPreRun = [&gc, f](Command& c, const Args& args) -> Error {
    Command* root = &c;
    while (root->parent()) root = root->parent();
    if (root->persistentPreRun) {
      if (Error err = root->persistentPreRun(c, args)) {
        f->preRunFailed = true;
        logHookError(gc, err);
      }
    }
    return {};
  };
  cmd->flagErrorFunc = [&gc](Command&, const Error& err) -> Error {
    logHookError(gc, err);
    return {};
  };
  cmd->run = [&gc, f](Command&, const Args&) -> Error {
    if (f->preRunFailed) return {};
    if (Error err = runHook(gc, *f, gc.printer)) logHookError(gc, err);
    return {};
  };
  cmd->addCommand(newHookProbeCmd(gc, f));
  return cmd;
}

}  // namespace kivo::cli
