/*
 * Turns a request to publish a service into a Traefik dynamic configuration file. A request,
 * decoded with the record specs at the end, goes through upsert_service_route_inner, which checks
 * the id, host and path prefix, picks the backend URL, renders the YAML and replaces the service's
 * file on the blocking pool. The checks must come before the rendering, because the rule text
 * takes host and prefix unescaped. A backend URL under the public proxy domain is a special case:
 * traffic then goes to a separate proxy backend, and the subdomain label travels in a request
 * header.
 */
#include "proxy/service_routes.hpp"

#include <fmt/format.h>
#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>

#include "codec/record.hpp"
#include "persistence/durable_file.hpp"
#include "runtime/blocking.hpp"
#include "utils/text.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::proxy {

namespace {

// Letters, digits and inner hyphens per label, labels of 1 to 63 bytes, 253 bytes in all.
bool is_dns_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    // For "api.example.com" the first dot is at 3, so the label is "api" and the next search
    // starts at 4. A doubled or trailing dot leaves an empty label, which the next line rejects.
    auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Both go into the rule between backticks unescaped: a backtick would end the quoted value.
Result<void> check_rule_values(const ServiceRouteRequest& route) {
  if (!is_dns_host_name(route.host))
    return std::unexpected(AppError::invalid_request("route.host must be a DNS host name"));
  if (route.path_prefix) {
    // Read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative and fail
    // the test for control characters.
    for (unsigned char c : *route.path_prefix) {
      if (c == '`' || c < 0x20 || c == 0x7f)
        return std::unexpected(
            AppError::invalid_request("route.pathPrefix must not contain backticks or control characters"));
    }
  }
  return {};
}

}  // namespace

// The id becomes part of a file name and of the router, service and middleware names, so neither
// '/' nor '.' may get through. " web-1 " becomes "web-1"; "Web" and "web 1" are errors.
Result<std::string> sanitize_service_id(std::string_view text) {
  auto id = utils::trim_unicode_space(text);
  if (id.empty()) return std::unexpected(AppError::invalid_request("serviceId is required"));
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return std::unexpected(
          AppError::invalid_request("serviceId must contain only lowercase letters, digits, and '-' characters"));
  }
  return std::string(id);
}

// For the public domain example.org, an https URL with the authority web.stage.example.org:8443
// and the path /a?x=1 gives ("web", "/a?x=1"). The port is cut off before the domain is compared,
// and a URL without a path gets "/".
std::optional<std::pair<std::string, std::string>> proxy_subdomain_and_path(std::string_view url,
                                                                            std::string_view public_domain) {
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  else if (url.starts_with("http://")) rest = url.substr(7);
  else return std::nullopt;
  auto slash = rest.find('/');
  // Without a slash, find returns npos and substr takes the whole rest as the authority.
  std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
  std::string_view host = authority.substr(0, authority.find(':'));
  const std::string staging = fmt::format(".stage.{}", public_domain);
  const std::string plain = fmt::format(".{}", public_domain);
  std::string_view label;
  // The staging suffix is tried first because it also ends in the plain one: matched as plain,
  // web.stage.example.org would leave the label "web.stage", which the check for dots refuses.
  if (host.ends_with(staging)) label = host.substr(0, host.size() - staging.size());
  else if (host.ends_with(plain)) label = host.substr(0, host.size() - plain.size());
  else return std::nullopt;
  // Exactly one label may stand before the domain: the bare domain does not end with the dotted
  // suffix, and a.b.example.org leaves "a.b".
  if (label.empty() || label.find('.') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(label), std::move(path)};
}

// The flags strip and subdomain each decide both the middleware name listed on the router and its
// definition further down. Keep the two places in step, or the router would refer to a middleware
// that the file does not define.
std::string service_route_yaml(const std::string& service_id, const UpsertServiceRouteRequest& request,
                               const std::string& backend_url, const std::optional<std::string>& subdomain) {
  const auto& route = request.route;
  const std::string name = fmt::format("tovu-service-{}", service_id);
  const std::string strip_name = name + "-strip-prefix";
  const std::string proxy_name = name + "-proxy-subdomain";
  const bool has_prefix = route.path_prefix && !route.path_prefix->empty();

  // With host api.example.org and prefix /v1 the rule reads Host(`api.example.org`) &&
  // PathPrefix(`/v1`). An empty prefix counts as none here.
  std::string rule = has_prefix ? fmt::format("Host(`{}`) && PathPrefix(`{}`)", route.host, *route.path_prefix)
                                : fmt::format("Host(`{}`)", route.host);
  std::optional<std::uint32_t> priority = route.priority;
  // Traefik tries higher priorities first, so the longer prefix wins: "/api" gets 10004 and
  // "/api/v1" gets 10007. A priority in the request is kept as it is. With neither a priority nor
  // a prefix the key is left out, and Traefik ranks the router by its rule length.
  if (!priority && has_prefix) priority = 10000 + static_cast<std::uint32_t>(route.path_prefix->size());
  // strip_prefix is on by default, so a route without a prefix must be ruled out here: there is no
  // value to write into the middleware.
  const bool strip = route.strip_prefix && route.path_prefix.has_value();
  std::vector<std::string> middlewares;
  if (strip) middlewares.push_back(strip_name);
  if (subdomain) middlewares.push_back(proxy_name);
  // The default applies only when the list is absent; a list given as empty stays empty.
  const std::vector<std::string> entry_points = route.entry_points.value_or(std::vector<std::string>{"websecure"});

  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "http" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "routers" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << name << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "rule" << YAML::Value << YAML::DoubleQuoted << rule;
  out << YAML::Key << "entryPoints" << YAML::Value;
  // Flow style writes the empty list as [] on the key's own line.
  if (entry_points.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  // Quoted: a name such as "80" must stay a string.
  for (const auto& e : entry_points) out << YAML::DoubleQuoted << e;
  out << YAML::EndSeq;
  out << YAML::Key << "service" << YAML::Value << name;
  if (priority) out << YAML::Key << "priority" << YAML::Value << *priority;
  if (!middlewares.empty()) {
    out << YAML::Key << "middlewares" << YAML::Value << YAML::BeginSeq;
    for (const auto& m : middlewares) out << m;
    out << YAML::EndSeq;
  }
  if (route.cert_resolver) {
    out << YAML::Key << "tls" << YAML::Value << YAML::BeginMap << YAML::Key << "certResolver" << YAML::Value
        << YAML::DoubleQuoted << *route.cert_resolver << YAML::EndMap;
  }
  out << YAML::EndMap << YAML::EndMap;  // the router, routers

  // This map is a sibling of routers under http and holds the definitions of the names listed
  // above. It is left out when there are none.
  if (!middlewares.empty()) {
    out << YAML::Key << "middlewares" << YAML::Value << YAML::BeginMap;
    if (strip) {
      out << YAML::Key << strip_name << YAML::Value << YAML::BeginMap << YAML::Key << "stripPrefix" << YAML::Value
          << YAML::BeginMap << YAML::Key << "prefixes" << YAML::Value << YAML::BeginSeq
          << YAML::DoubleQuoted << *route.path_prefix << YAML::EndSeq << YAML::EndMap << YAML::EndMap;
    }
    if (subdomain) {
      out << YAML::Key << proxy_name << YAML::Value << YAML::BeginMap << YAML::Key << "headers" << YAML::Value
          << YAML::BeginMap << YAML::Key << "customRequestHeaders" << YAML::Value << YAML::BeginMap << YAML::Key
          << "X-Tovu-Subdomain" << YAML::Value << YAML::DoubleQuoted << *subdomain << YAML::EndMap << YAML::EndMap
          << YAML::EndMap;
    }
    out << YAML::EndMap;
  }

  out << YAML::Key << "services" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << name << YAML::Value << YAML::BeginMap << YAML::Key << "loadBalancer" << YAML::Value
      << YAML::BeginMap;
  // When this is false, Traefik sends the host of the backend URL as the Host header instead of
  // the one the client asked for.
  out << YAML::Key << "passHostHeader" << YAML::Value << route.pass_host_header;
  out << YAML::Key << "servers" << YAML::Value << YAML::BeginSeq << YAML::BeginMap << YAML::Key << "url"
      << YAML::Value << YAML::DoubleQuoted << backend_url << YAML::EndMap << YAML::EndSeq;
  out << YAML::EndMap << YAML::EndMap << YAML::EndMap;  // loadBalancer, the service, services
  out << YAML::EndMap << YAML::EndMap;                  // http, the document
  // The emitter owns the buffer behind c_str(), so the text is copied before the emitter goes
  // away.
  std::string text = out.c_str();
  text += "\n";
  return text;
}

// Both parameters are taken by value because the coroutine uses them after its suspension. Every
// check of the request comes before the first file operation, so a refused request leaves the
// service's existing file as it was.
boost::asio::awaitable<Result<UpsertServiceRouteResponse>> upsert_service_route_inner(
    ServiceRouteSettings settings, UpsertServiceRouteRequest request) {
  auto id = sanitize_service_id(request.service_id);
  if (!id) co_return std::unexpected(id.error());
  if (auto checked = check_rule_values(request.route); !checked) co_return std::unexpected(checked.error());
  if (!settings.dynamic_config_dir)
    co_return std::unexpected(
        AppError::internal_error("TOVVM_TRAEFIK_DYNAMIC_CONFIG_DIR must be set to update service routes"));

  std::optional<std::string> subdomain;
  // Only the label is used; the path of the matched URL is dropped.
  if (auto found = proxy_subdomain_and_path(request.backend_url, settings.public_proxy_domain))
    subdomain = std::move(found->first);
  std::string backend_url;
  if (subdomain) {
    backend_url = utils::trim_trailing_slashes(utils::trim_unicode_space(request.proxy_backend_url.value_or("")));
    // A missing value, a blank one and a lone slash all arrive here as an empty string.
    if (backend_url.empty())
      co_return std::unexpected(
          AppError::invalid_request("proxyBackendUrl is required for service proxy subdomain routes"));
  } else {
    backend_url = utils::trim_trailing_slashes(request.backend_url);
  }

  std::string yaml;
  try {
    // An exception from the emitter or the formatting becomes an error value, so callers have only
    // the Result to look at.
    yaml = service_route_yaml(*id, request, backend_url, subdomain);
  } catch (const std::exception& e) {
    co_return std::unexpected(
        AppError::internal_error(fmt::format("failed to serialize Traefik service route: {}", e.what())));
  }

  const std::filesystem::path dir = *settings.dynamic_config_dir;
  const std::filesystem::path final_path = dir / fmt::format("tovu-service-{}.yml", *id);
  // The lambda borrows dir, final_path, yaml and id from this coroutine's frame, so the frame must
  // stay alive until the pool has run it.
  auto written = co_await runtime::blocking(runtime::shared_pool(), [&]() -> Result<void> {
    if (auto ec = persistence::create_directories(dir, 0755))
      return std::unexpected(AppError::internal_error(
          fmt::format("failed to create Traefik dynamic config dir {}: {}", dir.string(), ec.message())));
    // A unique name that ends in neither .yml nor .yaml: Traefik never loads a half-written file,
    // and two upserts of one id never write into the same temporary file.
    auto replaced = persistence::replace_file(final_path, yaml, 0644, persistence::ModeRule::Umask);
    if (replaced) return {};
    const auto& f = replaced.error();
    // The failed step decides which path the message names: the temporary file for a write, the
    // final file for anything else. The unique part of the temporary name is not known here, hence
    // the "*".
    if (f.step == persistence::ReplaceFailure::Step::Write) {
      auto temp = dir / fmt::format(".tovu-service-{}.yml.tmp-*", *id);
      return std::unexpected(AppError::internal_error(
          fmt::format("failed to write temporary Traefik config {}: {}", temp.string(), f.error.message())));
    }
    return std::unexpected(AppError::internal_error(
        fmt::format("failed to publish Traefik config {}: {}", final_path.string(), f.error.message())));
  });
  if (!written) co_return std::unexpected(written.error());

  // backend_url is the address written to the file, so for a proxy subdomain it is the proxy
  // backend and not the URL in the request.
  co_return UpsertServiceRouteResponse{.service_id = *id,
                                       .config_path = final_path.string(),
                                       .backend_url = backend_url,
                                       .proxy_subdomain = subdomain};
}

}  // namespace kel_ctrl::proxy

namespace {

using kel_ctrl::codec::field;

// Built once, on first use, and then shared. The order of the fields is the order of the array
// form, so moving a field changes which value an array element sets. The or_value defaults repeat
// the member initializers of the struct and have to change together with them.
const auto& service_route_spec() {
  using R = kel_ctrl::proxy::ServiceRouteRequest;
  // Also read from an array of its members in order.
  static const auto spec = kel_ctrl::codec::positional_record<R>(
      "ServiceRouteRequest", field("host", &R::host), field("pathPrefix", &R::path_prefix),
      field("entryPoints", &R::entry_points), field("certResolver", &R::cert_resolver),
      field("priority", &R::priority), field("stripPrefix", &R::strip_prefix).or_value(true),
      field("passHostHeader", &R::pass_host_header).or_value(false));
  return spec;
}

const auto& upsert_service_route_spec() {
  using R = kel_ctrl::proxy::UpsertServiceRouteRequest;
  // Positional as well: serviceId, backendUrl, proxyBackendUrl, route. The nested route is decoded
  // with its own record.
  static const auto spec = kel_ctrl::codec::positional_record<R>(
      "UpsertServiceRouteRequest", field("serviceId", &R::service_id), field("backendUrl", &R::backend_url),
      field("proxyBackendUrl", &R::proxy_backend_url), field("route", &R::route));
  return spec;
}

}  // namespace

// These stand after the spec functions because a function returning auto can be used only once its
// body has been seen.
KEL_CODEC_DEFINE_RECORD(kel_ctrl::proxy::ServiceRouteRequest, service_route_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::proxy::UpsertServiceRouteRequest, upsert_service_route_spec())
