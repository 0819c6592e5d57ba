// Target table, host specifications and token file locations.
#include "velmora/endpoint.hpp"

#include <charconv>
#include <cstdlib>

#include "config/baked.hpp"
#include "core/fs.hpp"
#include "core/strings.hpp"
#include "velmora/url.hpp"

namespace velmora {

// Decides which deployment the application talks to and where that target's token file lies.
// ActiveEndpoint takes the baked API first, then VELMORA_LOCAL_HOST as read by ParseHostSpec, then
// the "local" entry of Targets(). NormalizeTarget maps names to ids and asks ActiveEndpoint when
// given none; TokenPathForTarget turns the id into a file name under tokenDir.
std::string productionOrigin() { return VELMORA_PROD_ORIGIN; }

const std::map<std::string, Endpoint>& Targets() {
  static const std::map<std::string, Endpoint> table = {
      {"prod", {"prod", "Production", VELMORA_PROD_ORIGIN, VELMORA_PROD_ORIGIN}},
      {"dev", {"dev", "Public Dev", VELMORA_DEV_API_ORIGIN, VELMORA_DEV_WEB_ORIGIN}},
      {"local", {"local", "Local", "http://localhost:8080", "http://localhost:3001"}},
  };
  return table;
}

core::Result<Endpoint> ActiveEndpoint() {
  auto api = trimOrigin(config::bakedAPI);
  if (!api.empty()) {
    auto web = trimOrigin(config::bakedWeb);
    auto id = core::trim(config::bakedChannel);
    // An unnamed channel becomes "custom". One that isn't in the table, such as "beta", serves as
    // its own label.
    if (id.empty()) id = "custom";
    auto it = Targets().find(id);
    auto label = it != Targets().end() ? it->second.Label : id;
    return Endpoint{id, label, api, web.empty() ? api : web};
  }
  const char* env = std::getenv("VELMORA_LOCAL_HOST");
  auto raw = std::string(env ? env : "");
  auto spec = core::trim(raw);
  if (spec.empty()) return Targets().at("local");
  auto ep = ParseHostSpec(spec);
  if (!ep) return core::fail(core::wrap("VELMORA_LOCAL_HOST", ep.error()));
  // ParseHostSpec also accepts dev, prod and full URLs, which this check turns away.
  // "local_8080|3001" passes as "local", "local_9000|9001" as "local-9000-9001".
  if (ep->ID != "local" && !ep->ID.starts_with("local-"))
    return core::failf("VELMORA_LOCAL_HOST must be local_<apiPort>|<webPort>, got {}", core::quote(raw));
  return ep;
}

namespace {

bool isDecimal(std::string_view s) {
  long long v = 0;
  // from_chars stops at the first character it can't use, so comparing `end` with the end of the
  // text is what rejects "80x". A number too large for long long fails through `ec`.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

core::Result<Endpoint> parseLocal(std::string_view rest) {
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return core::fail("local host must look like local_<apiPort>|<webPort>");
  auto api = rest.substr(0, bar), web = rest.substr(bar + 1);
  if (!isDecimal(api)) return core::failf("local api port {} is not a number", core::quote(api));
  if (!isDecimal(web)) return core::failf("local web port {} is not a number", core::quote(web));
  // The default ports give the table entry, so this spelling shares its id, and with it the token
  // file, with "local".
  if (api == "8080" && web == "3001") return Targets().at("local");
  return Endpoint{fmt::format("local-{}-{}", api, web), fmt::format("Local {}", api),
                  fmt::format("http://localhost:{}", api), fmt::format("http://localhost:{}", web)};
}

}  // namespace

core::Result<Endpoint> ParseHostSpec(std::string_view rawSpec) {
  auto spec = core::trimView(rawSpec);
  if (spec.empty()) return core::fail("host is required");
  auto lower = core::toLower(spec);
  if (lower == "dev" || lower == "development") return Targets().at("dev");
  if (lower == "prod" || lower == "production") return Targets().at("prod");
  if (lower.starts_with("local_")) return parseLocal(spec.substr(6));
  if (spec.starts_with("http://") || spec.starts_with("https://")) {
    auto origin = httpOrigin(spec);
    if (!origin) return core::failf("host URL {} is not absolute http(s)", core::quote(spec));
    // A hosted API origin gives the whole table entry with its own web origin. For other URLs the
    // one origin serves as API, web and label.
    for (auto id : {"dev", "prod"})
      if (*origin == Targets().at(id).BaseURL) return Targets().at(id);
    return Endpoint{"custom", *origin, *origin, *origin};
  }
  return core::failf("unknown host {} (want prod, dev, local_<apiPort>|<webPort>, or an absolute URL)",
                     core::quote(spec));
}

std::string NormalizeTarget(std::string_view name) {
  auto n = core::toLower(core::trimView(name));
  // No name means the active target. Its id may lie outside the table, such as "local-9000-9001",
  // and is empty when the environment value is invalid.
  if (n.empty()) {
    auto ep = ActiveEndpoint();
    return ep ? ep->ID : "";
  }
  if (n == "dev" || n == "development" || n == "public-dev" || n == "public_dev") return "dev";
  auto prodHost = productionOrigin().substr(productionOrigin().find("://") + 3);
  if (n == "prod" || n == "production" || n == prodHost) return "prod";
  if (n == "local" || n == "localhost" || n == "local-stack") return "local";
  return "";
}

core::Result<std::string> tokenDir() {
  // Same rule as the XDG base directory specification: a relative value is ignored.
  std::string base;
  // Set but empty counts as unset. A relative value ends in an error, without falling back to the
  // home directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    if (xdg[0] != '/') return core::fail("resolve OS app data directory: path in $XDG_CONFIG_HOME is relative");
    base = xdg;
  } else {
    auto home = core::homeDir();
    if (home.empty()) return core::fail("resolve OS app data directory: neither $XDG_CONFIG_HOME nor $HOME are defined");
    base = core::joinPath(home, ".config");
  }
  return core::joinPath(base, "Velmorik");
}

core::Result<std::string> TokenPathForTarget(std::string_view target) {
  auto name = NormalizeTarget(target);
  // NormalizeTarget doesn't know ids such as "local-9000-9001", so the trimmed name is used as it
  // stands and gives velmora-token-local-9000-9001.json.
  if (name.empty()) name = core::trim(target);
  if (name.empty()) return core::failf("unknown velmora target {}", core::quote(target));
  auto dir = TRY(tokenDir());
  if (name == "prod") {
    // An existing file without a suffix, the one defaultTokenPath names, wins for prod; otherwise
    // prod gets velmora-token-prod.json.
    auto legacy = core::joinPath(dir, "velmora-token.json");
    if (core::fileExists(legacy)) return legacy;
  }
  return core::joinPath(dir, "velmora-token-" + name + ".json");
}

core::Result<std::string> defaultTokenPath() {
  auto dir = TRY(tokenDir());
  return core::joinPath(dir, "velmora-token.json");
}

}  // namespace velmora
