// Agents found through the contact book, and the card cache that spares their card requests.
#include <chrono>

#include "base/format.hpp"
#include "cli/agents.hpp"
#include "clierr/clierr.hpp"
#include "protocol/cardfetch/cardfetch.hpp"

namespace kivo::cli {

namespace {

constexpr const char* kContactListHint = "run `kivo contact list` to see your contacts";
constexpr const char* kReplaceHint = "pass --replace to overwrite it";

}  // namespace

Error writeWarning(const GlobalConfig& gc, std::string_view text) {
  std::ostream& e = gc.errStream();
  e << "warning: " << text << "\n";
  // Flushed before the state is tested, so that the failure of a buffered write is seen here and
  // not lost.
  e.flush();
  if (!e) return Error::msg("writing a warning to standard error failed");
  return {};
}

// Drops the fraction of the second by rounding down: 10:00:05.9 becomes 10:00:05.
Timestamp wholeSecondNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// ---- the contact book --------------------------------------------------------------------------------

Result<std::string> contactsPath(const GlobalConfig& gc) {
  if (!gc.contactsFile.empty()) return gc.contactsFile;
  return contacts::defaultPath();
}

Result<contacts::Book> loadContacts(const GlobalConfig& gc) {
  auto path = contactsPath(gc);
  if (!path.ok()) return path.error();
  return contacts::Book::load(*path);
}

Result<contacts::Contact> lookupContact(const contacts::Book& book, std::string_view name) {
  // The contact is moved out of the optional; a missing name goes through contactError and becomes
  // a usage error with the list hint.
  if (auto contact = book.get(name)) return std::move(*contact);
  return contactError(makeError<contacts::NoSuchContactError>(std::string(name), book.path()));
}

// Turns the two contact errors into usage errors with a hint. Other errors pass through unchanged,
// so a caller can hand it whatever the book returned.
Error contactError(const Error& err) {
  if (as<contacts::NoSuchContactError>(err) != nullptr) return clierr::usageWithHint(err.message(), kContactListHint);
  if (const auto* exists = as<contacts::ContactExistsError>(err)) {
    // With sameAgent set, the hint names the contact to remove or to use instead; otherwise the
    // clash is answered with --replace.
    std::string hint = exists->sameAgent
                           ? fmt::format("remove it with `kivo contact remove {}` first, or address it by that name",
                                         exists->name)
                           : std::string(kReplaceHint);
    return clierr::usageWithHint(err.message(), hint);
  }
  return err;
}

// The book file is written first. A registration that fails after that becomes a warning, so the
// result is still success unless the warning itself cannot be written.
Error saveContacts(const Context& ctx, GlobalConfig& gc, const contacts::Book& book) {
  if (Error e = book.save()) return e;
  if (Error e = registerContacts(ctx, gc, book)) {
    return writeWarning(gc, "contacts saved, but not registered in the AI Catalog store: " + e.message());
  }
  return {};
}

Error registerContacts(const Context& ctx, GlobalConfig& gc, const contacts::Book& book) {
  auto registry = openCatalogs(gc);
  if (!registry.ok()) return registry.error();
  // A store that reports a problem is left alone, and this counts as success, so saveContacts
  // prints no warning for it.
  if (registry->problem()) return {};
  aicatalog::Fetcher fetcher = catalogFetcher(gc);
  // Looked up by the file URL of the book, not by kContactsCatalogName, so a book registered under
  // a different name is updated there instead of being added again.
  if (const aicatalog::Catalog* registered = registry->find(contacts::fileUrl(book.path()))) {
    // Copied first, because registered points at something the registry handed out and update then
    // works on that same registry.
    std::string name = registered->name;
    auto updated = registry->update(ctx, fetcher, name);
    return updated.ok() ? Error() : updated.error();
  }
  auto added = registry->add(ctx, fetcher, kContactsCatalogName, book.path());
  return added.ok() ? Error() : added.error();
}

// Tries the reference as a contact name, then as an identifier. Failures end in nullopt, not in an
// error; an unreadable book also prints a warning.
std::optional<aicatalog::Entry> findContact(GlobalConfig& gc, const std::string& reference) {
  auto book = loadContacts(gc);
  if (!book.ok()) {
    if (Error e = writeWarning(gc, "ignoring contacts: " + book.error().message())) gc.logf("writing warning: {}", e);
    return std::nullopt;
  }
  if (auto contact = book->get(reference)) {
    gc.logf("using contact {}", quote(reference));
    return std::move(contact->entry);
  }
  if (!aicatalog::isIdentifier(reference)) return std::nullopt;
  auto found = aicatalog::findAgent(book->entries(), reference, "contacts");
  if (!found.ok()) return std::nullopt;
  gc.logf("found {} in contacts", reference);
  return found.take();
}

// ---- the card cache ----------------------------------------------------------------------------------

Result<std::string> cacheRoot(const GlobalConfig& gc) {
  if (!gc.cacheDir.empty()) return gc.cacheDir;
  return cardcache::defaultRoot();
}

cardcache::Cache cardCache(const GlobalConfig& gc) {
  auto root = cacheRoot(gc);
  if (!root.ok()) {
    gc.logf("card cache disabled: {}", root.error());
    return cardcache::Cache();
  }
  return cardcache::Cache(*root);
}

void cacheCard(const GlobalConfig& gc, const std::string& cardUrl, const protocol::model::AgentCard& card,
               Timestamp fetchedAt) {
  // The URL is the cache key, so a card that came without one is not stored. A failed write is
  // only logged, since callers already hold the card.
  if (cardUrl.empty()) return;
  if (Error e = cardCache(gc).put(cardUrl, fetchedAt, card, {}, "")) gc.logf("caching card for {}: {}", cardUrl, e);
}

std::optional<CardOnHand> cachedContactCard(const GlobalConfig& gc, const cardcache::Cache& cache,
                                            const contacts::Contact& contact) {
  if (contact.entry.hasData()) {
    // An embedded card is used ahead of the cache and carries no fetch time. If it does not parse,
    // the result is nullopt without a look into the cache.
    auto card = protocol::cardfetch::anyGenerationParser()(protocol::model::dumpJson(contact.entry.data));
    if (card.ok()) return CardOnHand{card.take(), std::nullopt};
    gc.logf("contact {}: parsing embedded card: {}", quote(contact.name), card.error());
    return std::nullopt;
  }
  auto hit = cache.get(contact.storedUrl());
  // The order matters: hit is tested before it is dereferenced. An entry without a card, or older
  // than the window, counts as a miss.
  if (!hit || !hit->card || !hit->fresh(std::chrono::system_clock::now(), kContactCardWindow)) return std::nullopt;
  return CardOnHand{std::move(*hit->card), hit->fetchedAt};
}

}  // namespace kivo::cli
