/*
 * Runs single HTTP exchanges over libcurl and sorts their outcome into a response or an Error.
 * httpDo prepares an easy handle and curlPerform drives it, while onData appends the arriving body
 * to the response through a Sink on httpDo's stack. The handle and its headers are freed before
 * the outcome is judged, so every path after the transfer has released them. curlPerform knows
 * nothing of HttpRequest and also serves easy handles prepared elsewhere.
 */
#include "base/http.h"

#include <memory>
#include <mutex>

namespace tamsell {

namespace {

void globalInit() {
  static std::once_flag once;
  // Several threads may make their first request at once; call_once lets one of them initialise
  // libcurl while the others wait.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* out;
  size_t max;
  bool tooBig = false;
};

size_t onData(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // An answer of exactly max bytes still passes. Returning 0 for a larger one makes libcurl abort
  // with a write error, and tooBig records the real reason.
  if (s->out->size() + len > s->max) {
    s->tooBig = true;
    return 0;
  }
  s->out->append(p, len);
  return len;
}

}  // namespace

CURLcode curlPerform(CURL* easy, std::stop_token cancel) {
  // curl_easy_perform looks at its progress callback only about once a second
  // while a server stays silent, so a cancellable transfer runs on its own multi
  // handle, whose wait a stop request interrupts.
  if (!cancel.stop_possible()) return curl_easy_perform(easy);
  // Returns before the handle is attached to anything, so no byte is sent.
  if (cancel.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  auto fromMulti = [](CURLMcode mc) {
    return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  };
  CURLcode result = CURLE_OK;
  {
    // Ends the wait at once; the wait is also never longer than 100 ms. The
    // callback is gone (and done) before the multi handle is.
    std::stop_callback wake(cancel, [m] { curl_multi_wakeup(m); });
    for (;;) {
      // Checked on each round, as a wake-up only ends the wait and doesn't say why. A stop that
      // arrives between this check and the poll isn't lost: the wake-up makes the next poll return
      // at once.
      if (cancel.stop_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        result = fromMulti(mc);
        break;
      }
      if (running == 0) {
        result = CURLE_GOT_NOTHING;  // replaced by the transfer's own outcome
        int left = 0;
        // The transfer's own result arrives as a message; curl_multi_perform reports only whether
        // the multi handle worked.
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
        }
        break;
      }
      if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 100, nullptr); mc != CURLM_OK) {
        result = fromMulti(mc);
        break;
      }
    }
  }
  // The easy handle has to leave the multi handle before either is cleaned up, and the caller
  // still owns it.
  curl_multi_remove_handle(m, easy);  // ends an unfinished transfer
  return result;
}

Result<HttpResponse> httpDo(const HttpRequest& req) {
  globalInit();
  CURL* c = curl_easy_init();
  if (!c) return fail("couldn't start an HTTP request");
  HttpResponse res;
  Sink sink{&res.body, req.maxAnswer};
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary string may go.
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, "Expect:");  // some servers never answer 100-continue
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // A custom method changes only the word that is sent; without NOBODY libcurl would wait for a
  // body that a HEAD answer doesn't have.
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // These three methods set the body even when it is empty, so that a length of 0 is sent. libcurl
  // doesn't copy the bytes; req.body has to stay unchanged until the transfer ends.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count() * 1000));
  // Keeps libcurl from using signals for time-outs, which isn't sound in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  CURLcode rc = curlPerform(c, req.cancel);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  curl_off_t retryAfter = 0;
  if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0) {
    res.retryAfter = static_cast<long>(retryAfter);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  // The order matters. Cancellation comes first, but only for a failed transfer: an answer that
  // was complete before the stop is still returned. tooBig comes before the general case, which
  // would report just a write error.
  if (rc != CURLE_OK && req.cancel.stop_requested()) return fail(errCancelled());
  if (sink.tooBig) return failf("the answer from {} was too long", req.url);
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return res;
}

std::string urlEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, as isalnum and the index into hex need values that aren't negative. "é" in UTF-8
  // becomes %C3%A9, and "/" becomes %2F.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace tamsell
