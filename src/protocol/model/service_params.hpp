// Per-call headers (HTTP) or metadata (gRPC): lower-cased names, each with an ordered list of values.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::protocol::model {

class ServiceParams {
 public:
  using Values = std::vector<std::string>;
  using Entries = std::map<std::string, Values>;

  ServiceParams() = default;
  // From entries whose names may be in any case; duplicate values of one name are kept once.
  ServiceParams(std::initializer_list<std::pair<std::string, Values>> entries);

  // The values under the name (any case); empty when none.
  const Values& get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Adds each value that the name's list does not hold yet. No values: no change.
  void append(std::string_view name, const Values& values);
  void append(std::string_view name, std::initializer_list<std::string> values) {
    append(name, Values(values));
  }
  void append(std::string_view name, const std::string& value) { append(name, Values{value}); }
  void append(std::string_view name, const char* value) { append(name, Values{std::string(value)}); }
  // Replaces the name's list.
  void set(std::string_view name, Values values);
  void erase(std::string_view name);

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const Entries& entries() const { return entries_; }
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }

  friend bool operator==(const ServiceParams&, const ServiceParams&) = default;

 private:
  Entries entries_;
};

}  // namespace kivo::protocol::model
