// A small HTTP client for plain request/answer exchanges (libcurl). Large
// transfers use their own streaming code.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tamsell {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::seconds timeout{20};  // the whole exchange
  size_t maxAnswer = 4 << 20;        // longer answers are refused
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Performs one exchange. A transport failure (no connection, time-out, an
// answer over maxAnswer) is an error; any HTTP status is a response.
Result<HttpResponse> httpDo(const HttpRequest& req);

// Escapes text for use as one URL path segment or query value.
std::string urlEscape(std::string_view s);

}  // namespace tamsell
