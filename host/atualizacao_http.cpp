/*
 * Downloads one HTTPS resource into memory and turns each failure into a text for the user.
 * httpsGet sets up a curl handle and blocks until the transfer ends; meanwhile curl calls onData
 * for received blocks and onTick for cancellation. Both callbacks get the same Transfer, which
 * lives on httpsGet's stack. Its tooLarge flag tells httpsGet afterwards why onData broke off.
 */
#include "atualizacao_http.h"

#include <curl/curl.h>

#include <memory>

namespace vp {

namespace {

constexpr long CONNECT_TIMEOUT_SECONDS = 20;
// A transfer slower than this for this long has stalled.
constexpr long LOW_SPEED_BYTES = 512;
constexpr long LOW_SPEED_SECONDS = 60;
constexpr long MAX_REDIRECTS = 5;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

bool curlReady() {
  // The library's one-time set-up is not safe to race with other threads' first handles.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct Transfer {
  const HttpsGet& request;
  CURL* handle;
  std::vector<std::uint8_t> body;
  bool tooLarge = false;
};

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Checked before the block is appended, so body never grows past maxBytes. Returning fewer bytes
  // than were offered makes curl abort with a general write error, hence the separate flag.
  if (t.body.size() + n > t.request.maxBytes) {
    t.tooLarge = true;
    return 0;
  }
  t.body.insert(t.body.end(), data, data + n);
  if (t.request.progress) {
    // curl reports -1 when the server announced no length; total then stays empty.
    curl_off_t length = -1;
    std::optional<std::uint64_t> total;
    if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      total = static_cast<std::uint64_t>(length);
    t.request.progress(t.body.size(), total);
  }
  return n;
}

// curl calls this also while no data arrives, so a cancel takes effect on a stalled connection. A
// nonzero result ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.request.cancel && t.request.cancel->load() ? 1 : 0;
}

} // namespace

std::variant<std::vector<std::uint8_t>, std::string> httpsGet(const HttpsGet& request) {
  if (!curlReady())
    return std::string("a biblioteca de downloads não iniciou");
  std::unique_ptr<CURL, CurlDeleter> owned(curl_easy_init());
  if (!owned)
    return std::string("a biblioteca de downloads não iniciou");
  CURL* h = owned.get();
  Transfer transfer{request, h, {}, false};
  char detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  // Keeps curl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Without this an HTTP error page, status 400 or above, would be returned as a successful body.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_SECONDS);
  // Refuses an announced size over the limit before the body is read; onData covers answers that
  // announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vandrel-pradnel-atualizacao");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onTick);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // curl leaves progress callbacks off by default, and onTick would not run without this.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (!request.caFile.empty())
    curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());

  CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK)
    return std::move(transfer.body);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_HTTP_RETURNED_ERROR)
    return "o servidor respondeu " + std::to_string(status);
  // tooLarge has to be looked at before the general text below, which would report a mere write
  // error.
  if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
    return std::string("o servidor mandou mais do que o tamanho permitido");
  if (code == CURLE_ABORTED_BY_CALLBACK)
    return std::string("o programa está fechando");
  if (code == CURLE_UNSUPPORTED_PROTOCOL)
    return std::string("o endereço não é HTTPS: ") + request.url;
  // curl does not fill the buffer for every error, so the code's standard text stands in.
  return detail[0] ? std::string(detail) : std::string(curl_easy_strerror(code));
}

} // namespace vp
