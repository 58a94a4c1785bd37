// Pieces shared by the sources of the contacts library; not part of its interface.
//
// Raw JSON text kept as it was written: the members of an object and the items of a list are cut out
// of a document without decoding and re-encoding their values, so that numbers, key order and
// escapes of entries kivo does not own come back unchanged; and text is re-indented the way the
// contact book is written. The functions on raw text take text that the depth-limited JSON parser
// has already accepted; on other text the results are wrong but nothing is read past its end.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/jsonreader.hpp"
#include "base/time.hpp"
#include "contacts/contacts.hpp"
#include "protocol/catalogdoc/catalogdoc.hpp"
#include "protocol/model/json.hpp"

namespace kivo::contacts::detail {

// Member name to the member's JSON text; a name written twice keeps its last value.
using RawMembers = std::map<std::string, std::string>;

// The members of a JSON object ("not a JSON object" for any other value).
Result<RawMembers> splitObject(std::string_view text);
// The items of a JSON list ("not a JSON list" for any other value).
Result<std::vector<std::string>> splitList(std::string_view text);

// A value of the kind a value starting with this token has, for the messages that name it
// ("json: cannot unmarshal number into ...").
protocol::model::Json kindSample(JsonToken first);

// One compact JSON object of the members, names in byte order; the values are written as held.
std::string joinObject(const RawMembers& members);
// "[" + the items joined with "," + "]".
std::string joinList(const std::vector<std::string>& items);

// The text with its white space outside strings replaced by an indentation of two blanks per level,
// starting at `level`: every line after the first begins with 2 * (level + depth) blanks, a member's
// name is followed by ": ", and empty objects and lists stay "{}" and "[]". Literals and strings are
// copied byte for byte.
std::string indentJson(std::string_view text, int level = 0);

// ---- entries (contact.cpp) ---------------------------------------------------------------------------

// How readEntry found an entry: not valid JSON; read into the record; or valid JSON in a form it leaves
// to the decoding of the parsed entry (members of another type than a contact's, a publisher or trust
// manifest, bookkeeping of another form than text members), which explains what is wrong with it.
enum class EntryReading { kInvalid, kPlain, kOther };

// kivo's bookkeeping of a contact: the kExtensionKey member of its entry's "extensions", decoded. It is
// kept apart from the entry's other extensions, which the entry holds.
struct Bookkeeping {
  bool present = false;  // the entry has the member (even null): it is meant as a contact
  std::string name;
  std::string note;
  std::string source;
  Timestamp addedAt;  // the epoch when absent or empty
  Error error;        // what is wrong with the member (a type, the time), reported for the contact
};

// Reads the entry whose first token the reader has just read, to the entry's last token, decoding it
// straight from the text as the parsed entry would decode (a member written twice keeps its last
// value). `out` is a new record. With kPlain, `out` holds the entry (its "extensions" without kivo's)
// and `bookkeeping` its kExtensionKey member; otherwise both are left in an unspecified state.
EntryReading readEntry(JsonReader& r, protocol::catalogdoc::CatalogEntry& out, Bookkeeping& bookkeeping);

// Makes `c` the contact an entry holds, from the entry read into c.entry and its bookkeeping: false for
// an entry that is not a contact (no kExtensionKey extension), true for a contact (its entry's base set
// to `base` and raw to `raw`), or why the contact is malformed.
Result<bool> finishContact(Contact& c, Bookkeeping& bookkeeping, const std::string& raw, const std::string& base);

// Decodes one entry's JSON text through a parsed document into `c` (whose entry may hold anything
// before), with what finishContact returns; the decoding says what is wrong with a malformed entry.
Result<bool> decodeContact(Contact& c, const std::string& raw, const std::string& base);
// Examines one entry's JSON text into `c`, a new record: read straight from the text when it has the
// plain form, else decoded; returns what finishContact returns.
Result<bool> parseContact(Contact& c, const std::string& raw, const std::string& base);

}  // namespace kivo::contacts::detail
