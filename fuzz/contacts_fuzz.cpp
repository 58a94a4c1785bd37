// The contact book file, which other AI Catalog tools may write too: reading it, listing it, and the
// rewrite after a removal, which must keep the file readable with one contact fewer.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "contacts/contacts.hpp"
#include "fuzz/fuzz.hpp"

namespace kivo {
namespace {

// The book's path: in a directory made once under the temporary directory.
const std::string& bookPath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivo-fuzz-contacts-XXXXXX";
    fuzz::check(mkdtemp(dir.data()) != nullptr, "cannot make a temporary directory");
    return dir + "/catalog.json";
  }();
  return path;
}

void writeBook(std::string_view text) {
  std::FILE* f = std::fopen(bookPath().c_str(), "w");
  fuzz::check(f != nullptr, "cannot write the book");
  fuzz::check(std::fwrite(text.data(), 1, text.size(), f) == text.size(), "cannot write the book");
  std::fclose(f);
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  writeBook(fuzz::asText(data, size));
  auto book = contacts::Book::load(bookPath());
  if (!book) return 0;
  std::vector<contacts::Contact> listed = book->list();
  (void)book->entries();
  for (const auto& c : listed) (void)c.origin();
  if (listed.empty()) return 0;

  fuzz::check(!book->remove(listed.front().name), "a listed contact cannot be removed");
  if (Error e = book->save()) return 0;  // too large to write: the old file stays
  auto reread = contacts::Book::load(bookPath());
  fuzz::check(reread.ok(), "a book kivo wrote does not read back");
  fuzz::check(reread->list().size() == listed.size() - 1, "a rewrite lost or gained contacts");
  return 0;
}
