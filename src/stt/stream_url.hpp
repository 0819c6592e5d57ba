// The connection URL of the speech-to-text proxy: validation of the proxy
// address and the AssemblyAI query parameters built from a parameter snapshot.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace stt {

// The seven stream parameters, as snapshot under the client's parameter lock.
struct StreamParams {
  std::string ModelID;
  int SampleRate = 16000;
  int MaxSpeakers = 0;
  double EOTConfidenceThreshold = 0;
  int MinTurnSilenceMs = 0;
  int MaxTurnSilenceMs = 0;
  std::string STTLanguage = "en";
};

// A ws:// or wss:// address split into the parts a connection needs.
struct WSURL {
  std::string scheme;  // lower case
  std::string userinfo;
  std::string host;  // without brackets for IPv6
  std::string port;  // empty: the scheme's default
  std::string path;
  std::string rawQuery;
  std::string fragment;

  bool secure() const { return scheme == "wss"; }
  std::string portOrDefault() const { return port.empty() ? (secure() ? "443" : "80") : port; }
  // Path and query as sent in the request line.
  std::string target() const;
  std::string str() const;
};

using QueryValues = std::map<std::string, std::vector<std::string>>;
QueryValues parseQuery(std::string_view raw);
// Form encoding with keys in sorted order.
std::string encodeQuery(const QueryValues& values);

// Validates the proxy address ("stt proxy url is required", "direct AssemblyAI
// connections are disabled", "stt proxy url %q must be ws or wss").
core::Result<WSURL> parseProxyURL(std::string_view proxyURL);

// The proxy address with the stream parameters replacing same-named query parameters.
core::Result<WSURL> buildStreamURL(std::string_view proxyURL, const StreamParams& params);

}  // namespace stt
