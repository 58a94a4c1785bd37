// Values a short command is done with just before it ends, kept until the process ends instead of
// being destroyed there and then. Destroying a large record piece by piece (a free() for each of its
// strings) can cost a command a good part of the work it did with it, and changes nothing outside the
// process: kivo leaves through _exit (src/main.cpp), which hands the memory back whole. A program that
// returns from main (a test) destroys the kept values then, so leak checkers see nothing lost.
//
//   auto book = contacts::Book::load(path);
//   printBook(*book);
//   keepUntilExit(book.take());   // its contacts are not freed one string at a time
//
// For the main thread only; a kept value is never seen again.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivo {

namespace detail {
inline std::vector<std::shared_ptr<const void>>& keptValues() {
  static std::vector<std::shared_ptr<const void>> values;
  return values;
}
}  // namespace detail

template <class T>
void keepUntilExit(T&& value) {
  detail::keptValues().push_back(std::make_shared<const std::decay_t<T>>(std::forward<T>(value)));
}

}  // namespace kivo
