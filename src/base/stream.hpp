// Stream<T>: a pulled sequence of Result<T> items, written as a C++20 coroutine.
//
//   Stream<Event> events(Context ctx, Source src) {   // take parameters by value: the frame outlives
//     while (auto line = co_await ...) ...             // the caller's temporaries
//     co_yield Event{...};                             // an item
//     co_yield Error::msg("boom");                     // an error is always the last item
//   }
//
// The consumer asks for items one at a time with next() or a range-for, or reads each value where the
// producer holds it with pull() (no copy or move at all: the way a stage of a pipeline passes a record
// on). A value yielded as an rvalue stays in the producer's frame until the consumer asks again; next()
// moves it out once. Destroying the stream early destroys the coroutine frame, which runs the
// destructors of its locals: that is how an HTTP request or gRPC call is ended when the consumer stops.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace kivo {

template <class T>
class [[nodiscard]] Stream {
 public:
  struct promise_type {
    T* value = nullptr;                // a value yielded as an rvalue: it lives in the frame until resumed
    std::optional<Result<T>> current;  // any other item
    bool errored = false;

    Stream get_return_object() { return Stream(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    std::suspend_always yield_value(Result<T> item) {
      current.emplace(std::move(item));
      return {};
    }
    // The value stays where it is (a named variable, or a temporary of the co_yield expression, which
    // lives until the coroutine resumes); the consumer reads it there or moves it out once.
    std::suspend_always yield_value(T&& item) {
      value = std::addressof(item);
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
  Stream(Stream&& o) noexcept
      : h_(std::exchange(o.h_, {})),
        fn_(std::move(o.fn_)),
        held_(std::move(o.held_)),
        failure_(std::move(o.failure_)),
        ended_(o.ended_) {}
  Stream& operator=(Stream&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
      fn_ = std::move(o.fn_);
      held_.reset();
      if (o.held_) held_.emplace(std::move(*o.held_));
      failure_ = std::move(o.failure_);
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
    if (T* v = advance()) return std::optional<Result<T>>(std::in_place, std::move(*v));
    return std::move(held_);
  }

  // The next value in place, or null when the stream has ended: the producer's own value, good until
  // the next call or the stream's end; the consumer may read it or move from it. An error item ends
  // the stream: pull() answers null and failure() holds the error.
  T* pull() {
    if (T* v = advance()) return v;
    if (held_ && held_->ok()) return &**held_;
    if (held_) failure_ = held_->error();
    return nullptr;
  }
  // The error item that ended the stream, once pull() answered null; no error at a normal end.
  const Error& failure() const { return failure_; }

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
  // Runs the producer to its next item: a value it yielded as an rvalue is answered in place; any
  // other item is left in held_ (empty at the end of the stream).
  T* advance() {
    held_.reset();
    if (ended_) return nullptr;
    if (fn_) {
      if (auto item = fn_()) held_.emplace(std::move(*item));
    } else if (h_ && !h_.done()) {
      h_.resume();
      promise_type& p = h_.promise();
      if (T* v = std::exchange(p.value, nullptr)) return v;
      if (p.current && (!h_.done() || p.errored)) held_.emplace(std::move(*p.current));
      p.current.reset();
    }
    if (!held_ || !held_->ok()) {
      ended_ = true;
      if (!held_) reset();
    }
    return nullptr;
  }

  Handle h_{};
  std::function<std::optional<Result<T>>()> fn_;
  std::optional<Result<T>> held_;  // the last item that was not a value in place
  Error failure_;
  bool ended_ = false;
};

}  // namespace kivo
