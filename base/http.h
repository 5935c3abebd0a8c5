// A small HTTP client for plain request/answer exchanges (libcurl). Large
// transfers use their own streaming code, run by curlPerform so that a stop
// request ends them too.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace tamsell {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::seconds timeout{20};  // the whole exchange
  size_t maxAnswer = 4 << 20;        // longer answers are refused
  std::stop_token cancel;            // a stop request ends the exchange with errCancelled()
};

struct HttpResponse {
  long status = 0;
  std::string body;
  long retryAfter = 0;  // the seconds of a Retry-After header (either form), 0 when none
};

// Performs one exchange. A transport failure (no connection, time-out, an
// answer over maxAnswer) is an error; any HTTP status is a response. A stop
// request on req.cancel, before or during the exchange, ends it within about
// 100 ms with errCancelled().
Result<HttpResponse> httpDo(const HttpRequest& req);

// Runs a prepared libcurl easy handle to the end of its transfer, as
// curl_easy_perform does, but also ends the transfer within about 100 ms of a
// stop request on `cancel` (at once when one came before); it then returns
// CURLE_ABORTED_BY_CALLBACK. Callers tell a cancellation from other failures
// by cancel.stop_requested().
CURLcode curlPerform(CURL* easy, std::stop_token cancel);

// Escapes text for use as one URL path segment or query value.
std::string urlEscape(std::string_view s);

}  // namespace tamsell
