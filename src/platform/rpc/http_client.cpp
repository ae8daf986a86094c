// HttpClient on libcurl's easy interface. One handle per client, reset and configured afresh for every
// exchange, so that its connection cache carries keep-alive connections from one call to the next.
#include "platform/rpc/http_client.hpp"

#include "platform/rpc/curl_library.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace rpc {
namespace {

// easy_setopt is variadic, so the value travels with exactly the type T deduced here and curl
// reads it back by the option's own type. Numeric options need a long and the _LARGE ones a
// curl_off_t, hence the 1L literals and casts at the calls; a plain int would compile and could be
// misread.
template <class T>
void setOption(CURL* curl, CURLoption option, T value) {
  if (CURLcode rc = curlLibrary().easy_setopt(curl, option, value); rc != CURLE_OK) {
    throw base::Error(std::string("libcurl option: ") + curlLibrary().easy_strerror(rc));
  }
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // byte above 0x7f gives where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal takes no end for b and would read
  // past a shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Error texts read like the rest of the program's: lower case at the start (acronyms such as "SSL"
// kept), no trailing full stop.
std::string lowerFirst(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
  // An upper-case second letter marks an acronym: "SSL connect error" stays as it is, while
  // "Connection refused" becomes "connection refused".
  bool acronym = text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]));
  if (!text.empty() && !acronym) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// An unlisted status gives "", which statusLineOf takes to mean that the code should stand alone.
std::string_view reasonPhrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// "HTTP/1.1 503 Service Unavailable" -> "503 Service Unavailable", supplying the usual phrase when the
// server sent none.
std::string statusLineOf(std::string_view line) {
  // Everything up to the first space is the protocol version and is dropped. "HTTP/1.1 404" leaves
  // "404" with no reason, so the table supplies one and the result is "404 Not Found"; an unlisted
  // "HTTP/1.1 299" gives just "299".
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return "";
  std::string_view rest = trim(line.substr(space + 1));
  std::size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
  std::string code(rest.substr(0, digits));
  std::string_view reason = trim(rest.substr(digits));
  if (reason.empty()) reason = reasonPhrase(code.empty() ? 0 : std::strtol(code.c_str(), nullptr, 10));
  return reason.empty() ? code : code + " " + std::string(reason);
}

// What the callbacks fill in while one exchange runs.
struct Exchange {
  CURL* curl = nullptr;
  HttpResponse response;
  // Borrowed from the caller of send, which is still waiting while the exchange runs.
  const BodySink* sink = nullptr;  // takes a success's body when set
  std::exception_ptr sinkFailure;
  std::size_t maxBodyBytes = 0;
  std::size_t bodyBytes = 0;  // received so far, wherever they went
  bool bodyTooLarge = false;
  bool headersDone = false;

  // The body belongs to a 2xx response (curl calls for the final response's body only).
  bool success() const {
    // The status is asked of the handle because response.status is filled in only after the
    // transfer has ended.
    long status = 0;
    curlLibrary().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
  }
};

// A count other than `length` makes curl stop with a write error.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t length = size * count;
  // Written as a subtraction because bodyBytes never passes maxBodyBytes, so this cannot wrap,
  // whereas adding length to the count could. With a limit of 100 and 90 bytes received, a piece
  // of 10 is taken and one of 11 stops the transfer. The flag lets failure tell this stop from
  // other write errors.
  if (length > exchange->maxBodyBytes - exchange->bodyBytes) {
    exchange->bodyTooLarge = true;
    return 0;
  }
  exchange->bodyBytes += length;
  if (exchange->sink && exchange->success()) {
    // Nothing may be thrown through curl: the failure waits until easy_perform has returned.
    try {
      (*exchange->sink)(std::string_view(data, length));
    } catch (...) {
      // Kept for perform, which rethrows it before it looks at curl's own result.
      exchange->sinkFailure = std::current_exception();
      return 0;
    }
    return length;
  }
  exchange->response.body.append(data, length);
  return length;
}

// curl hands over one complete header line per call, not null-terminated. The full length is
// returned even for lines that are ignored, since another count would abort the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new status line starts a new response (after a 1xx interim one): forget what came before.
    exchange->response.statusLine = statusLineOf(line);
    exchange->response.headers.clear();
    exchange->headersDone = false;
  } else if (line.empty()) {
    // The blank line ends the header block; until another status line arrives, later lines are
    // treated as trailers.
    exchange->headersDone = true;
  } else if (exchange->headersDone) {
    // Trailers of a chunked body are not headers of the response.
  } else if ((line.front() == ' ' || line.front() == '\t') && !exchange->response.headers.empty()) {
    // A line starting with a blank continues the previous header's value: "X: a" followed by "  b"
    // is stored as "a b".
    auto& value = exchange->response.headers.back().second;
    value += ' ';
    value += trim(line);
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Repeated headers stay separate entries in order of arrival, so header() finds the first. A
    // line without a colon matches no branch and is dropped.
    exchange->response.headers.emplace_back(lowerCase(trim(line.substr(0, colon))),
                                            std::string(trim(line.substr(colon + 1))));
  }
  return length;
}

// Go's way of naming a method in transport errors ("Post"), which keeps them readable in sentences.
std::string methodWord(const std::string& method) {
  std::string word = lowerCase(method);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

// Accepts printable ASCII without spaces, minus a few separators. The colon and semicolon matter
// most: headerList builds curl's "name: value" and "name;" forms from the name, and either
// character inside it would change how curl reads the line.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > ' ' && c < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' && c != '"';
  });
}

// A CR or LF would end the line early and let the rest pass as a further header; a NUL would cut
// the value short at c_str() in append.
bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

struct SlistDeleter {
  // Frees the whole list, since curl_slist_free_all follows the chain from its head.
  void operator()(curl_slist* list) const { curlLibrary().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Adds one line to the list; curl copies the text, so a temporary string will do. On failure curl
// returns null and leaves the list as it was, still owned by the Slist.
void append(Slist& list, const std::string& line) {
  curl_slist* grown = curlLibrary().slist_append(list.get(), line.c_str());
  if (!grown) throw std::bad_alloc();
  // Appending to a non-empty list returns the same head, so ownership is let go first; reset alone
  // would free the very list it had just been given.
  list.release();
  list.reset(grown);
}

// The request headers as curl takes them, plus empty overrides that stop curl from adding headers of its
// own ("Expect: 100-continue" for large bodies, "Accept: */*", a form content type), so that the bytes on
// the wire are exactly what the caller asked for.
Slist headerList(const HttpRequest& request, const std::string& errorPrefix) {
  Slist list;
  for (const auto& [name, value] : request.headers) {
    // Thrown before anything is sent, and with timedOut false, so callers see a failure that is
    // not a timeout.
    if (!validHeaderName(name)) throw TransportError(errorPrefix + "invalid header field name \"" + name + "\"", nullptr, false);
    if (!validHeaderValue(value)) {
      throw TransportError(errorPrefix + "invalid header field value for \"" + name + "\"", nullptr, false);
    }
    // In curl's list syntax "Name:" with nothing after it removes a header, so one that is meant
    // to go out empty must be written "Name;".
    append(list, value.empty() ? name + ";" : name + ": " + value);
  }
  // Only headers the caller did not set are overridden, so a Content-Type in the request goes out
  // as given.
  for (const char* name : {"Expect", "Accept", "Content-Type"}) {
    if (!hasHeader(request.headers, name)) append(list, std::string(name) + ":");
  }
  return list;
}

// "host:port" of a URL for connection error texts, or "" when the URL does not parse.
std::string hostAndPort(const std::string& url) {
  const CurlLibrary& lib = curlLibrary();
  std::unique_ptr<CURLU, decltype(lib.url_cleanup)> parsed(lib.url(), lib.url_cleanup);
  if (!parsed || lib.url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* host = nullptr;
  char* port = nullptr;
  std::string out;
  if (lib.url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      lib.url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(host) + ":" + port;
  }
  // Strings from url_get belong to the caller and must go back through curl's own free. Either
  // pointer may still be null here, which curl_free accepts.
  lib.free(host);
  lib.free(port);
  return out;
}

// Zero or a negative value means no limit, so it must not win the minimum: 5000 and 0 give 5000,
// 5000 and 2000 give 2000, 0 and 0 give 0.
long effectiveTimeoutMs(std::chrono::milliseconds client, std::chrono::milliseconds request) {
  long a = client.count() > 0 ? static_cast<long>(client.count()) : 0;
  long b = request.count() > 0 ? static_cast<long>(request.count()) : 0;
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return "";
}

struct HttpClient::Impl {
  HttpClientOptions options;
  CURL* curl = nullptr;

  TransportError failure(CURLcode rc, const HttpRequest& request, const Exchange& exchange, const char* curlText,
                         long timeoutMs) const;
  HttpResponse perform(const HttpRequest& request, const BodySink* sink);
};

TransportError HttpClient::Impl::failure(CURLcode rc, const HttpRequest& request, const Exchange& exchange,
                                         const char* curlText, long timeoutMs) const {
  std::string prefix = methodWord(request.method) + " \"" + request.url + "\": ";
  // CURLINFO_OS_ERRNO is written through a pointer to long, so an int here would be overrun where
  // long is wider.
  long osErrno = 0;
  curlLibrary().easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
  // The handle's errno is only fresh for failures that come from a socket call.
  bool socketFailure = rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR;
  std::exception_ptr cause;
  if (socketFailure && osErrno != 0) {
    cause = std::make_exception_ptr(base::systemError(static_cast<int>(osErrno)));
  }

  std::string detail;
  // Tested first because a body stopped by onBody reaches here as a plain write error, whose text
  // would hide the reason. CURLE_FILESIZE_EXCEEDED covers a length that was announced as too
  // large.
  if (exchange.bodyTooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    detail = "response body exceeds the limit of " + std::to_string(options.maxResponseBytes) + " bytes";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    detail = "timed out after " + std::to_string(timeoutMs) + " ms";
  } else if (rc == CURLE_COULDNT_CONNECT && osErrno != 0) {
    // With a socket path set, the URL's host is not what was dialled, so the path is named
    // instead.
    std::string target = options.unixSocketPath.empty() ? "tcp " + hostAndPort(request.url) : "unix " + options.unixSocketPath;
    detail = "dial " + target + ": connect: " + lowerFirst(std::generic_category().message(static_cast<int>(osErrno)));
  } else {
    // The buffer stays empty when curl had no detail to add; the general text for the code then
    // takes its place.
    detail = lowerFirst(*curlText ? curlText : curlLibrary().easy_strerror(rc));
  }
  return TransportError(prefix + detail, cause, rc == CURLE_OPERATION_TIMEDOUT,
                        rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT,
                        exchange.bodyTooLarge || rc == CURLE_FILESIZE_EXCEEDED);
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // The first client made in the process loads libcurl here, so construction can throw base::Error
  // for a missing library too.
  impl_->curl = curlLibrary().easy_init();
  if (!impl_->curl) throw base::Error("libcurl: cannot create a transfer handle");
}

// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
// Cleaning up the handle also closes the connections it kept open.
HttpClient::~HttpClient() { curlLibrary().easy_cleanup(impl_->curl); }

// A null sink makes onBody collect the body in the response, whatever the status.
HttpResponse HttpClient::send(const HttpRequest& request) { return impl_->perform(request, nullptr); }

HttpResponse HttpClient::send(const HttpRequest& request, const BodySink& sink) { return impl_->perform(request, &sink); }

// Runs one exchange: clears the handle, checks the headers, sets the options, then blocks in
// easy_perform while onHeader and onBody fill the Exchange. Invalid headers and refused options
// throw before anything is sent.
HttpResponse HttpClient::Impl::perform(const HttpRequest& request, const BodySink* sink) {
  curlLibrary().easy_reset(curl);
  // The options point into this frame (buffers, callbacks' state, the header list); clear them again on
  // the way out so that nothing the handle keeps can dangle.
  struct ResetOnExit {
    CURL* handle;
    // Runs on return and on every throw after this point; the status and the details for a failure
    // have been read from the handle by then.
    ~ResetOnExit() { curlLibrary().easy_reset(handle); }
  } resetOnExit{curl};

  Exchange exchange;
  exchange.curl = curl;
  exchange.sink = sink;
  exchange.maxBodyBytes = options.maxResponseBytes;
  // Zeroed because failure takes an empty string to mean that curl wrote no message.
  char curlText[CURL_ERROR_SIZE] = {};
  Slist headers = headerList(request, methodWord(request.method) + " \"" + request.url + "\": ");
  long timeoutMs = effectiveTimeoutMs(options.timeout, request.timeout);

  setOption(curl, CURLOPT_URL, request.url.c_str());
  // Restricts the URL to these schemes; without it curl would also accept others it was built
  // with, such as file.
  setOption(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  setOption(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Keeps curl from using signals for timeouts, which would affect the whole process and is
  // unsuitable with several threads.
  setOption(curl, CURLOPT_NOSIGNAL, 1L);
  setOption(curl, CURLOPT_ERRORBUFFER, curlText);
  // Proxy variables in the environment must never divert these calls.
  setOption(curl, CURLOPT_PROXY, "");
  setOption(curl, CURLOPT_NOPROXY, "*");
  setOption(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name in the URL; the peer check above
  // only covers its chain of trust.
  setOption(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) setOption(curl, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) setOption(curl, CURLOPT_CAPATH, dir);
  if (!options.unixSocketPath.empty()) setOption(curl, CURLOPT_UNIX_SOCKET_PATH, options.unixSocketPath.c_str());
  // With no limit from either side the option stays unset, and curl's default is no overall limit.
  if (timeoutMs > 0) setOption(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  // curl also decodes the answer, so onBody receives, counts and passes on decoded bytes.
  setOption(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  // This covers only the size curl learns in advance; a body sent without a length, or one that
  // grows when decoded, is caught by the count in onBody.
  setOption(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxResponseBytes));

  // A GET with a body falls through to the last branch, since HTTPGET would send none.
  if (request.method == "GET" && request.body.empty()) {
    setOption(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Besides sending HEAD, this tells curl not to wait for a body, which a changed method name
    // alone would not do.
    setOption(curl, CURLOPT_NOBODY, 1L);
  } else {
    // curl does not copy this buffer, so request.body must stay unchanged until easy_perform
    // returns. The size is given explicitly because a binary body may contain zero bytes, where
    // curl would otherwise stop counting.
    setOption(curl, CURLOPT_POSTFIELDS, request.body.data());
    setOption(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // POSTFIELDS has already selected POST, so any other method, such as PUT or DELETE, only
    // replaces the word in the request line.
    if (request.method != "POST") setOption(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // The list is not copied either; headers owns it until this function ends.
  setOption(curl, CURLOPT_HTTPHEADER, headers.get());
  setOption(curl, CURLOPT_WRITEFUNCTION, &onBody);
  setOption(curl, CURLOPT_WRITEDATA, &exchange);
  setOption(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  setOption(curl, CURLOPT_HEADERDATA, &exchange);

  CURLcode rc = curlLibrary().easy_perform(curl);
  // This comes before the check of rc, because a throwing sink also makes curl report a write
  // error, which would otherwise replace the sink's own exception.
  if (exchange.sinkFailure) std::rethrow_exception(exchange.sinkFailure);
  // Only transport trouble lands here: a 404 or 503 leaves rc at CURLE_OK and is returned as an
  // ordinary response.
  if (rc != CURLE_OK) throw failure(rc, request, exchange, curlText, timeoutMs);

  long status = 0;
  curlLibrary().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  exchange.response.status = status;
  // The explicit move is needed because a member of a local object is not moved implicitly, and
  // the body may be large.
  return std::move(exchange.response);
}

}  // namespace rpc
