// `kivo contact`: the contact book of trusted agents: add, remove, show and list contacts.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/keep.hpp"
#include "base/time.hpp"
#include "cli/agent_client.hpp"
#include "cli/agents.hpp"
#include "cli/commands.hpp"
#include "clierr/clierr.hpp"

namespace kivo::cli {

namespace {

constexpr const char* kContactLong =
    "Manage the contact book: named A2A agents you trust.\n\n"
    "The contact book is an AI Catalog at ~/.config/kivo-cli/catalog.json that only kivo writes. It is "
    "registered in the AI Catalog store shared with ai-catalog-cli as \"kivo-contacts\", so other tools see "
    "your contacts too.\n\n"
    "A contact name can be passed to --agent-card (-a) in place of a card reference, and a contact's "
    "identifier takes precedence over the same identifier in other catalogs. The kivo agent plugin hooks "
    "tell your coding agent about your contacts at the start of a session.";
constexpr const char* kContactAddLong =
    "Resolve <ref> like --agent-card and save the agent under <name>. <ref> may be a host, a card URL, a "
    "local file, the identifier of an agent in a registered AI Catalog, or, with --catalog, the identifier "
    "of an agent in that catalog.\n\n"
    "An agent from a catalog is copied with its identifier, publisher and trust manifest. An agent added by "
    "its card gets the identifier urn:ai-catalog:kivo-cli:<name>. The card is fetched first, so an "
    "unreachable agent is not saved.\n\n"
    "Names use lowercase letters, digits, '-' and '_'.";
constexpr const char* kContactAddExamples =
    "  kivo contact add weather https://weather.example.com\n"
    "  kivo contact add fin urn:example:agent:finance --note \"Expense reports\"\n"
    "  kivo contact add fin urn:example:agent:finance --catalog https://catalog.example.com/.well-known/ai-catalog.json";
constexpr const char* kContactListLong = "List the contact book. No requests are made.";
// Takes the place of the time on the "Fetched:" line when the card has no fetch time.
constexpr const char* kEmbeddedFetchTime = "embedded in the contact";
// Limits the NOTE column of the list table; the JSON list and `contact get` do not apply it.
constexpr size_t kNoteWidth = 60;

// Filled by option parsing and read when `contact add` runs; newContactAddCmd holds it in a
// shared_ptr for both.
struct ContactAddFlags {
  std::string note;
  bool replace = false;
};

// ---- views -------------------------------------------------------------------------------------------

nlohmann::ordered_json contactView(const contacts::Contact& c) {
  // The JSON form of a contact, shared by add, get and list. The keys name, identifier and addedAt
  // are present in every object; the others are left out when empty, so a reader must not count on
  // them.
  nlohmann::ordered_json j;
  j["name"] = c.name;
  j["identifier"] = c.entry.identifier;
  if (!c.entry.displayName.empty()) j["displayName"] = c.entry.displayName;
  if (!c.entry.description.empty()) j["description"] = c.entry.description;
  if (std::string url = c.storedUrl(); !url.empty()) j["url"] = url;
  if (!c.note.empty()) j["note"] = c.note;
  if (!c.source.empty()) j["source"] = c.source;
  j["addedAt"] = formatRFC3339(c.addedAt);
  return j;
}

nlohmann::ordered_json contactDetailView(const contacts::Contact& c, const CardOnHand& shown) {
  nlohmann::ordered_json j;
  j["contact"] = contactView(c);
  j["card"] = protocol::model::toJson(shown.card);
  // Absent for a card embedded in the contact, which has no fetch time.
  if (shown.fetchedAt) j["fetchedAt"] = formatRFC3339(*shown.fetchedAt);
  return j;
}

// Text from the book for a "%-12s %s" line: safe for the terminal, "-" when empty.
std::string contactField(const std::string& text) {
  return text.empty() ? "-" : aicatalog::displayText(text);
}

// Builds the part the four subcommands have in common. The result has no run function yet; each
// caller sets it, along with aliases, long help and options where it has them.
std::unique_ptr<Command> contactCommand(std::string use, std::string shortHelp, ArgsValidator args) {
  auto cmd = std::make_unique<Command>();
  cmd->use = std::move(use);
  cmd->shortHelp = std::move(shortHelp);
  cmd->args = std::move(args);
  return cmd;
}

// ---- add ---------------------------------------------------------------------------------------------

// Resolves <ref> exactly as --agent-card, under --timeout and with the service parameters.
Result<ResolvedAgent> resolveNewContact(const Context& parent, GlobalConfig& gc, const std::string& ref) {
  auto [timed, done] = withTimeout(parent, gc.timeout);
  // Cancels the timed context on every way out, including an error from resolveAgent.
  CancelOnExit deadline{done};
  // resolveAgent takes no reference argument, so <ref> is handed over through gc, replacing
  // whatever --agent-card value was there. This must come before the call.
  gc.agentCard.raw = ref;
  return resolveAgent(withServiceParamOptions(timed, gc), gc);
}

// An agent that came with a catalog entry is saved from that entry; otherwise the contact is built
// from the card and its URL. The time is taken here, after the agent has been resolved, and is a
// whole second.
Result<contacts::Contact> makeContact(const std::string& name, const ContactAddFlags& f, const ResolvedAgent& agent) {
  Timestamp addedAt = wholeSecondNow();
  if (agent.entry) return contacts::fromEntry(name, f.note, addedAt, *agent.entry);
  return contacts::fromCard(name, f.note, addedAt, agent.cardUrl, agent.card);
}

// Cheap local checks come first, then the network, then the writes. An invalid name, an unreadable
// book or a name already in use ends the command before a request is made, and an error up to
// book->add leaves the book file untouched.
Error runContactAdd(Command& c, GlobalConfig& gc, const ContactAddFlags& f, const std::string& name,
                    const std::string& ref) {
  if (Error e = contacts::validateName(name)) return clierr::usage(e.message());
  auto book = loadContacts(gc);
  if (!book.ok()) return book.error();
  // Checked here as well as through book->add so that a taken name does not cost a card request.
  // The false leads contactError to suggest --replace, not the removal of another contact.
  if (book->get(name) && !f.replace) return contactError(makeError<contacts::ContactExistsError>(name, false));

  auto agent = resolveNewContact(c.context(), gc, ref);
  if (!agent.ok()) return agent.error();
  auto contact = makeContact(name, f, *agent);
  if (!contact.ok()) return contact.error();
  // This changes the book in memory; the file is written in saveContacts. The add can still be
  // refused after the check above, so its error goes through contactError too.
  if (Error e = book->add(f.replace, *contact)) return contactError(e);
  // The contact's addedAt doubles as the fetch time, since both were set just after the card was
  // resolved. A cache failure does not stop the add.
  cacheCard(gc, agent->cardUrl, agent->card, contact->addedAt);
  if (Error e = saveContacts(c.context(), gc, *book)) return e;

  if (gc.printer.isJson()) return gc.printer.printJson(contactView(*contact));
  return gc.printer.write(fmt::format("Added contact {}: {} ({})\n", name, aicatalog::displayText(agent->card.name),
                                      aicatalog::displayText(contact->entry.identifier)));
}

std::unique_ptr<Command> newContactAddCmd(GlobalConfig& gc) {
  auto cmd = contactCommand("add <name> <ref>", "Add a trusted agent to the contact book", exactArgs(2));
  cmd->longHelp = kContactAddLong;
  cmd->example = kContactAddExamples;
  // Shared, because the options write into these fields during parsing and the run function reads
  // them later, when this function has long returned. The lambda's copy of the pointer keeps them
  // alive.
  auto f = std::make_shared<ContactAddFlags>();
  cmd->options().stringVar(f->note, "note", "", "", "Note about the agent, shown to your coding agent with the contact");
  cmd->options().boolVar(f->replace, "replace", "", false, "Overwrite an existing contact with the same name");
  // exactArgs(2) is what makes args[0] and args[1] valid here; change them together.
  cmd->run = [&gc, f](Command& c, const Args& args) { return runContactAdd(c, gc, *f, args[0], args[1]); };
  return cmd;
}

// ---- remove ------------------------------------------------------------------------------------------

Error runContactRemove(Command& c, GlobalConfig& gc, const Args& args) {
  auto book = loadContacts(gc);
  if (!book.ok()) return book.error();
  // Every name is checked before anything is removed; a name typed twice is removed once.
  std::vector<std::string> names;
  for (const std::string& name : args) {
    auto found = lookupContact(*book, name);
    if (!found.ok()) return found.error();
    // Keeps the order typed: `remove a b a` gives names = {a, b}. Without this test the second "a"
    // would reach book->remove after the contact is gone.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  // Works on the book in memory, so an error midway leaves the file as it was; the removals reach
  // it together in saveContacts.
  for (const std::string& name : names) {
    if (Error e = book->remove(name)) return contactError(e);
  }
  if (Error e = saveContacts(c.context(), gc, *book)) return e;

  // One object for the whole command: removing a and b prints {"removed": ["a", "b"]}, while the
  // text form writes one line for each name.
  if (gc.printer.isJson()) return gc.printer.printJson(nlohmann::ordered_json{{"removed", names}});
  for (const std::string& name : names) {
    if (Error e = gc.printer.write(fmt::format("Removed contact {}\n", name))) return e;
  }
  return {};
}

std::unique_ptr<Command> newContactRemoveCmd(GlobalConfig& gc) {
  auto cmd = contactCommand("remove <name>...", "Remove agents from the contact book", command::minimumNArgs(1));
  cmd->aliases = {"rm"};
  cmd->run = [&gc](Command& c, const Args& args) { return runContactRemove(c, gc, args); };
  return cmd;
}

// ---- get ---------------------------------------------------------------------------------------------

// The contact's card: from the contact or the cache, else (or with --refresh, for a card kept at a URL)
// fetched and cached.
Result<CardOnHand> contactCard(Command& c, GlobalConfig& gc, const contacts::Contact& contact, bool refresh) {
  // An empty onHand means that nothing usable was embedded or cached, and the card is then
  // resolved from the entry even without --refresh.
  auto onHand = cachedContactCard(gc, cardCache(gc), contact);
  // An embedded card has no URL to ask again, so --refresh has no effect on it: fetchable is false
  // and the card on hand is returned. For a contact with a URL, --refresh makes the condition
  // below false and the fetch goes ahead.
  bool fetchable = !contact.entry.hasData() && !contact.entry.url.empty();
  if (onHand && !(refresh && fetchable)) return std::move(*onHand);

  // The time limit starts here, so reading the book and the cache does not count against it.
  auto [timed, done] = withTimeout(c.context(), gc.timeout);
  CancelOnExit deadline{done};
  auto agent = agentFromEntry(withServiceParamOptions(timed, gc), gc, contact.entry);
  // A failed --refresh reports its error; it does not fall back to the cached card.
  if (!agent.ok()) return agent.error();
  Timestamp now = wholeSecondNow();
  // Must run before the return below, which moves the card out of agent.
  cacheCard(gc, agent->cardUrl, agent->card, now);
  return CardOnHand{std::move(agent->card), now};
}

Error printContactDetail(GlobalConfig& gc, const contacts::Contact& contact, const CardOnHand& shown) {
  if (gc.printer.isJson()) return gc.printer.printJson(contactDetailView(contact, shown));
  // Text that came from the book or the agent passes through contactField, so empty fields show
  // "-". The name and the times are printed directly.
  const std::pair<const char*, std::string> lines[] = {
      {"Contact:", contact.name},
      {"Identifier:", contactField(contact.entry.identifier)},
      {"Card:", contactField(contact.storedUrl())},
      {"Source:", contactField(contact.source)},
      {"Note:", contactField(contact.note)},
      {"Added:", formatRFC3339(contact.addedAt)},
      {"Fetched:", shown.fetchedAt ? formatRFC3339(*shown.fetchedAt) : std::string(kEmbeddedFetchTime)},
  };
  std::string text;
  // Labels are padded to 12 characters plus one space, so values line up: "Note:" gets 7 spaces of
  // padding and "Identifier:" gets 1. A label longer than 12 would push its value out of line.
  for (const auto& [label, value] : lines) text += fmt::format("{:<12} {}\n", label, value);
  // The extra newline leaves a blank line between the contact and its card.
  if (Error e = gc.printer.write(text + "\n")) return e;
  return gc.printer.printCard(shown.card);
}

// Reads the book without saving it: --refresh updates the card cache, not the contact.
Error runContactGet(Command& c, GlobalConfig& gc, bool refresh, const std::string& name) {
  auto book = loadContacts(gc);
  if (!book.ok()) return book.error();
  auto contact = lookupContact(*book, name);
  if (!contact.ok()) return contact.error();
  auto shown = contactCard(c, gc, *contact, refresh);
  if (!shown.ok()) return shown.error();
  return printContactDetail(gc, *contact, *shown);
}

std::unique_ptr<Command> newContactGetCmd(GlobalConfig& gc) {
  auto cmd = contactCommand("get <name>", "Show a contact and its agent card", exactArgs(1));
  // Shared for the same reason as the flags of add: the option writes to it during parsing and the
  // run function reads it afterwards.
  auto refresh = std::make_shared<bool>(false);
  cmd->options().boolVar(*refresh, "refresh", "", false, "Fetch the agent card even when it is cached");
  cmd->run = [&gc, refresh](Command& c, const Args& args) { return runContactGet(c, gc, *refresh, args[0]); };
  return cmd;
}

// ---- list --------------------------------------------------------------------------------------------

// The contacts as a table (or a JSON list); what was built for it is kept until the process ends.
Error printContacts(GlobalConfig& gc, const contacts::Book& book) {
  if (gc.printer.isJson()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    book.forEach([&list](const contacts::Contact& contact) { list.push_back(contactView(contact)); });
    Error printed = gc.printer.printJson(list);
    // Handed over after printing, because the move empties the list; the print result is held in a
    // variable until then.
    keepUntilExit(std::move(list));
    return printed;
  }
  std::vector<std::vector<std::string>> rows;
  book.forEach([&rows](const contacts::Contact& contact) {
    rows.push_back({contact.name, contactField(contact.entry.displayName), contactField(contact.entry.identifier),
                    tableCell(contact.note, kNoteWidth)});
  });
  // Applies to the table form alone: in JSON mode an empty book has already been printed as [].
  // The path in the message shows which book was read, which helps when gc.contactsFile points
  // elsewhere.
  if (rows.empty()) {
    return gc.printer.write(
        fmt::format("No contacts in {}.\nAdd one with: kivo contact add <name> <ref>\n", book.path()));
  }
  Error printed = gc.printer.printTable({"NAME", "AGENT", "IDENTIFIER", "NOTE"}, rows);
  keepUntilExit(std::move(rows));
  return printed;
}

Error runContactList(GlobalConfig& gc) {
  auto book = loadContacts(gc);
  if (!book.ok()) return book.error();
  Error printed = printContacts(gc, *book);
  // Freeing a book of contacts string by string costs about as much as reading it (base/keep.hpp).
  keepUntilExit(book.take());
  return printed;
}

std::unique_ptr<Command> newContactListCmd(GlobalConfig& gc) {
  auto cmd = contactCommand("list", "List the contact book", noArgs());
  cmd->aliases = {"ls"};
  cmd->longHelp = kContactListLong;
  cmd->run = [&gc](Command&, const Args&) { return runContactList(gc); };
  return cmd;
}

}  // namespace

// The parent sets no run function of its own; the work is in the four subcommands. Their lambdas
// hold gc by reference, so gc must outlive the returned command.
std::unique_ptr<Command> newContactCmd(GlobalConfig& gc) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "contact";
  cmd->aliases = {"contacts"};
  cmd->shortHelp = "Manage the contact book of trusted agents";
  cmd->longHelp = kContactLong;
  cmd->addCommand(newContactAddCmd(gc));
  cmd->addCommand(newContactRemoveCmd(gc));
  cmd->addCommand(newContactGetCmd(gc));
  cmd->addCommand(newContactListCmd(gc));
  return cmd;
}

}  // namespace kivo::cli
