// Boxed<T>: an optional value kept on the heap, for a large member that is rarely present. Empty it
// takes one pointer in the record that holds it and allocates nothing; present, the value lives in a
// block of its own. It reads like std::optional (has_value, ->, *, reset, emplace, assignment of a T),
// so a std::optional member can become a Boxed one without changing its readers.
//
//   struct Entry { std::string id; Boxed<Manifest> manifest; };   // sizeof(Manifest) no longer counts
//   if (entry.manifest) use(entry.manifest->identity);
//   entry.manifest = Manifest{...};
//
// Copying copies the value (two Boxed never share one); moving moves the pointer and leaves the source
// empty.
#pragma once

#include <memory>
#include <utility>

namespace kivo {

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: reads like std::optional
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(T value) {
    if (value_) {
      *value_ = std::move(value);
    } else {
      value_ = std::make_unique<T>(std::move(value));
    }
    return *this;
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return value_ != nullptr; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  void reset() { value_.reset(); }
  template <class... Args>
  T& emplace(Args&&... args) {
    value_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *value_;
  }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace kivo
