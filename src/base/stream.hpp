// Stream<T>: a pulled sequence of Result<T> items, written as a C++20 coroutine.
//
//   Stream<Event> events(Context ctx, Source src) {   // take parameters by value: the frame outlives
//     while (auto line = co_await ...) ...             // the caller's temporaries
//     co_yield Event{...};                             // an item
//     co_yield Error::msg("boom");                     // an error is always the last item
//   }
//
// The consumer asks for items one at a time with next() or a range-for. Destroying the stream early
// destroys the coroutine frame, which runs the destructors of its locals: that is how an HTTP request
// or gRPC call is ended when the consumer stops.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace kivo {

template <class T>
class [[nodiscard]] Stream {
 public:
  struct promise_type {
    std::optional<Result<T>> current;
    bool errored = false;

    Stream get_return_object() { return Stream(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    std::suspend_always yield_value(Result<T> item) {
      current.emplace(std::move(item));
      return {};
    }
    // A value is moved once, straight into the item the consumer takes.
    std::suspend_always yield_value(T&& value) {
      current.emplace(std::move(value));
      return {};
    }
    std::suspend_always yield_value(Error err) { return yield_value(Result<T>(std::move(err))); }
    void return_void() {}
    void unhandled_exception() {
      std::string what = "unexpected exception";
      try {
        throw;
      } catch (const std::exception& e) {
        what += ": ";
        what += e.what();
      } catch (...) {
      }
      current.emplace(Error::msg(what));
      errored = true;
    }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Stream() = default;
  explicit Stream(Handle h) : h_(h) {}
  Stream(Stream&& o) noexcept : h_(std::exchange(o.h_, {})), fn_(std::move(o.fn_)), ended_(o.ended_) {}
  Stream& operator=(Stream&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
      fn_ = std::move(o.fn_);
      ended_ = o.ended_;
    }
    return *this;
  }
  ~Stream() { reset(); }

  // A stream from a pull function: it returns the next item, or nullopt at the end.
  static Stream fromFunction(std::function<std::optional<Result<T>>()> fn) {
    Stream s;
    s.fn_ = std::move(fn);
    return s;
  }
  static Stream fromItems(std::vector<Result<T>> items) {
    auto shared = std::make_shared<std::vector<Result<T>>>(std::move(items));
    auto index = std::make_shared<size_t>(0);
    return fromFunction([shared, index]() -> std::optional<Result<T>> {
      if (*index >= shared->size()) return std::nullopt;
      return (*shared)[(*index)++];
    });
  }
  static Stream ofError(Error e) { return fromItems({Result<T>(std::move(e))}); }

  // The next item, or nullopt when the stream has ended. After an error item the stream ends.
  std::optional<Result<T>> next() {
    if (ended_) return std::nullopt;
    std::optional<Result<T>> item;
    if (fn_) {
      item = fn_();
    } else if (h_ && !h_.done()) {
      h_.resume();
      if (!h_.done() || h_.promise().errored) item = std::move(h_.promise().current);
      h_.promise().current.reset();
    }
    if (!item || !item->ok()) {
      ended_ = true;
      if (!item) reset();
    }
    return item;
  }

  // Ends the stream now, releasing the producer (its cleanup runs).
  void reset() {
    if (h_) {
      h_.destroy();
      h_ = {};
    }
    fn_ = nullptr;
  }

  struct Sentinel {};
  class Iterator {
   public:
    explicit Iterator(Stream* s) : s_(s) { advance(); }
    Result<T>& operator*() { return *cur_; }
    Iterator& operator++() {
      advance();
      return *this;
    }
    bool operator==(Sentinel) const { return !cur_.has_value(); }

   private:
    void advance() { cur_ = s_->next(); }
    Stream* s_;
    std::optional<Result<T>> cur_;
  };
  Iterator begin() { return Iterator(this); }
  Sentinel end() { return {}; }

 private:
  Handle h_{};
  std::function<std::optional<Result<T>>()> fn_;
  bool ended_ = false;
};

}  // namespace kivo
