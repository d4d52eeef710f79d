#pragma once
// The options of a libcurl transfer that follow from the environment and the request alone:
// which certificates are trusted, whether the proxy is bypassed, and exactly the caller's
// headers. Internal to the transport (api/transport.cpp).

#include <curl/curl.h>

#include <string>
#include <vector>

namespace telvor::api {

// Trusts the CA a user names (CURL_CA_BUNDLE, else SSL_CERT_FILE; SSL_CERT_DIR) for the server
// and an HTTPS proxy alike, and decides for `url` whether no_proxy lets it bypass the proxy.
void setTrustAndProxy(CURL* easy, const std::string& url);

// The list to hand to CURLOPT_HTTPHEADER: `headers` ("Name: value") and the entries that
// suppress what libcurl would add on its own. The caller frees it with curl_slist_free_all.
curl_slist* exactHeaders(const std::vector<std::string>& headers);

}  // namespace telvor::api
