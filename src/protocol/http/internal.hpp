// Helpers shared by the files of protocol::http; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace kivo::protocol::http::detail {

void globalInit();
// Why libcurl could not be loaded (curl_loader.cpp); "" once it is.
const std::string& curlLoadError();

struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;  // defaulted by scheme
};
// Splits an absolute URL with libcurl's URL parser.
Result<UrlParts> splitUrl(const std::string& url);

Result<std::string> curlResolve(std::string_view base, std::string_view ref);
Error curlValidate(std::string_view url);

}  // namespace kivo::protocol::http::detail
