#include "api/curl_options.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "api/no_proxy.h"
#include "base/text.h"

namespace telvor::api {

namespace {

const char* envNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// libcurl keeps the CA bundle it has loaded for the later connections of a transport, but only
// when no CA directory is set, and the system's libcurl sets one by default. Loading the bundle
// costs tens of milliseconds a connection, and serve opens several per session. So that default
// directory is not handed to libcurl but added to the certificate store before libcurl fills it
// (addDefaultCADirectory): the same certificates are trusted, and the bundle is read once.
// Nothing of this applies when libcurl's TLS is not OpenSSL.
const char* defaultCADirectory() {
  static const char* const directory = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const bool openssl =
        info->ssl_version != nullptr && std::string_view(info->ssl_version).starts_with("OpenSSL/");
    return openssl ? info->capath : nullptr;
  }();
  return directory;
}

// Called by libcurl for every TLS connection, to the server or to an HTTPS proxy. Only C calls
// here: nothing can throw back into libcurl.
CURLcode addDefaultCADirectory(CURL*, void* sslContext, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  // An existing lookup of the kind is returned and a directory already present is not added
  // twice, so a store that libcurl reuses does not grow.
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (lookup != nullptr) X509_LOOKUP_add_dir(lookup, defaultCADirectory(), X509_FILETYPE_PEM);
  return CURLE_OK;
}

// The host (an IPv6 address without its brackets) and port of a web address, the scheme's own
// port when none is given; empty and 0 when it does not parse.
std::pair<std::string, int> hostAndPort(const std::string& url) {
  std::pair<std::string, int> out{"", 0};
  CURLU* handle = curl_url();
  if (handle == nullptr) return out;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string_view name(host);
      if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
      out.first = std::string(name);
      curl_free(host);
    }
    char* port = nullptr;
    if (curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out.second = std::atoi(port);
      curl_free(port);
    }
  }
  curl_url_cleanup(handle);
  return out;
}

}  // namespace

void setTrustAndProxy(CURL* easy, const std::string& url) {
  // The CA a user names is trusted for an HTTPS proxy as for the server: behind a company's
  // proxy both certificates usually come from the company's own CA.
  const char* caFile = envNonEmpty("CURL_CA_BUNDLE");
  if (caFile == nullptr) caFile = envNonEmpty("SSL_CERT_FILE");
  if (caFile != nullptr) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, caFile);
  }
  if (const char* dir = envNonEmpty("SSL_CERT_DIR")) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, dir);
  } else if (defaultCADirectory() != nullptr) {
    // The callback adds the directory to the proxy's store as well.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, addDefaultCADirectory);
  }
  // libcurl never matches a "host:port" entry of no_proxy: the decision is taken here, for the
  // whole list, and handed over so that libcurl's own reading of the list cannot differ.
  if (const auto noProxy = noProxyFromEnvironment()) {
    const auto [host, port] = hostAndPort(url);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, bypassesProxy(*noProxy, host, port) ? "*" : "");
  }
}

curl_slist* exactHeaders(const std::vector<std::string>& headers) {
  curl_slist* list = nullptr;
  bool hasContentType = false;
  for (const auto& h : headers) {
    if (base::toLowerAscii(h.substr(0, 13)) == "content-type:") hasContentType = true;
    list = curl_slist_append(list, h.c_str());
  }
  list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
  return list;
}

}  // namespace telvor::api
