// An environment lookup over a fixed map, for the configuration tests.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "clicfg/clicfg.hpp"

namespace kivo::clicfg {

inline LookupEnvFunc fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace kivo::clicfg
