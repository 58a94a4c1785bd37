/*
 * Stores the values of each name under its lower-cased form, which each lookup and change computes
 * first, so "X-Id" and "x-id" reach the same list.
 */
#include "protocol/model/service_params.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace kivo::protocol::model {

ServiceParams::ServiceParams(std::initializer_list<std::pair<std::string, Values>> entries) {
  for (const auto& [name, values] : entries) append(name, values);
}

const ServiceParams::Values& ServiceParams::get(std::string_view name) const {
  // The static empty list lets a miss return a reference without adding an entry.
  static const Values kNone;
  auto it = entries_.find(toLower(name));
  return it == entries_.end() ? kNone : it->second;
}

bool ServiceParams::has(std::string_view name) const {
  return entries_.count(toLower(name)) > 0;
}

void ServiceParams::append(std::string_view name, const Values& values) {
  // Without this return the subscript below would create an empty entry, and has() would report
  // the name as present.
  if (values.empty()) return;
  Values& list = entries_[toLower(name)];
  for (const std::string& v : values) {
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
  }
}

void ServiceParams::set(std::string_view name, Values values) {
  // Stored as given: duplicates stay, and an empty list still makes has() true.
  entries_[toLower(name)] = std::move(values);
}

void ServiceParams::erase(std::string_view name) {
  entries_.erase(toLower(name));
}

}  // namespace kivo::protocol::model
