/*
 * Turns the command line into Args with CLI11 and resolves the settings that can also come from
 * the environment or a built-in default. parse_args registers the options, parses, and only then
 * copies the optional strings into Args, so that an option not given stays distinguishable from an
 * empty one. Help and errors come back as a ParseExit with the text to print; nothing is printed
 * here. The resolve functions take the finished Args and read the environment at the time of the
 * call, and they differ in how they treat empty values.
 */
#include "daemon/args.hpp"

#include <CLI/CLI.hpp>
#include <deque>
#include <sstream>

#include "daemon/env.hpp"

namespace tovvmd {
namespace {

// One row of the option table; target points into the caller's Args, which must still exist when
// copy_out runs.
struct StringOption {
  const char* name;
  const char* value_name;
  const char* help;
  std::optional<std::string>* target;
};

// Adds string options whose absence stays visible: "--x ''" is given and empty, no "--x" is
// absent. The deque keeps the bound strings at fixed addresses until they are copied out.
class StringOptions {
 public:
  void add(CLI::App& app, std::initializer_list<StringOption> options) {
    for (const auto& o : options) {
      // CLI11 writes into the stored string, not into the target, which stays unset until
      // copy_out.
      auto* opt = app.add_option(o.name, storage_.emplace_back(), o.help)->type_name(o.value_name);
      bound_.emplace_back(opt, o.target);
    }
  }
  void copy_out() const {
    for (const auto& [opt, target] : bound_) {
      // The count decides, not the text: an option given as "" sets the target to an empty string,
      // while one not given leaves it nullopt.
      if (opt->count() > 0) *target = opt->as<std::string>();
    }
  }

 private:
  std::deque<std::string> storage_;
  // The Option pointers belong to the CLI::App passed to add, so the app must outlive copy_out.
  std::vector<std::pair<CLI::Option*, std::optional<std::string>*>> bound_;
};

// Treats an empty variable like an unset one, so TOVU_CLOUD_URL="" still leads to the built-in
// default.
std::optional<std::string> env_non_empty(const char* name) {
  auto v = env_var(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::variant<Args, ParseExit> parse_args(int argc, const char* const* argv) {
  Args args;
  CLI::App app{
      "Tovu networking daemon: exposes the local tovvm HTTP API to the cloud over the tov_proxy "
      "peer-to-peer tunnel.",
      "tovvmd"};
  // Applies only to options added afterwards, so it has to come first; it makes the help show
  // initial values such as 34099 for --api-port.
  app.option_defaults()->always_capture_default();

  app.add_option("--api-port", args.api_port,
                 "Port the local tovvm API is listening on. Defaults to the same port the bundled TUI uses "
                 "(34099). If nothing is listening on this port when tovvmd starts, the daemon spawns "
                 "`start_api_server` in-process; otherwise it attaches to the existing API")
      ->type_name("API_PORT");

  StringOptions strings;
  strings.add(app, {{"--msb-host", "MSB_HOST",
                     "Rerovozazuzi server host forwarded to the in-process API server (only used when tovvmd spawns "
                     "its own API). Falls back to `MSB_SERVER_HOST`, then \"localhost\"",
                     &args.msb_host},
                    {"--cloud-url", "CLOUD_URL",
                     "Cloud base URL. Falls back to `TOVU_CLOUD_URL`, then the bundled default in `kel_ctrl::settings`",
                     &args.cloud_url},
                    {"--auth-url", "AUTH_URL", "Auth server base URL. Only used to refresh the user JWT when needed",
                     &args.auth_url},
                    {"--relay", "RELAY",
                     "Relay URL of the tov_proxy peer-to-peer endpoint. Forwarded into `tov_proxy::Server::start` so "
                     "the ticket is a short URL instead of a base32 blob",
                     &args.relay},
                    {"--name", "NAME",
                     "Human-readable label shown by the SDK (`tovu.daemons.list()`). Defaults to the system hostname",
                     &args.name},
                    {"--backend-id", "BACKEND_ID",
                     "Override the persisted backend id (testing only). In normal use the id is generated once and "
                     "cached in `~/.tovu/daemon.json`",
                     &args.backend_id}});

  app.add_flag("--disable-network-agent", args.disable_network_agent,
               "Disable the SDN service reconciler. By default tovvmd registers as a network node and keeps "
               "private service routes/VM host aliases fresh")
      ->disable_flag_override();
  app.add_option("--network-node-kind", args.network_node_kind, "SDN node kind to register for this daemon")
      ->type_name("NETWORK_NODE_KIND")
      ->check(CLI::IsMember({"cloud_host", "dev_machine"}));
  // Help lists options in the order they are added, so this one is added by a call of its own to
  // stay among the network options.
  strings.add(app, {{"--network-node-ip", "NETWORK_NODE_IP", "Private VPC IP assigned to this daemon node",
                     &args.network_node_ip}});
  // Each occurrence takes exactly one value: two CIDRs need the option twice, and a bare word
  // after the first value is not swallowed as another CIDR.
  app.add_option("--network-cidr", args.network_cidrs, "CIDR reachable through this daemon node. May be repeated")
      ->type_name("NETWORK_CIDRS")
      ->allow_extra_args(false);
  strings.add(app, {{"--network-endpoint-url", "NETWORK_ENDPOINT_URL",
                     "Optional public/private endpoint for this daemon node", &args.network_endpoint_url}});
  app.add_option("--network-interval-secs", args.network_interval_secs, "Seconds between SDN reconciliation passes")
      ->type_name("NETWORK_INTERVAL_SECS")
      ->check(CLI::Validator(
          [](std::string& v) {
            // For a CLI11 validator an empty result means accepted and any other text is the
            // error, so "-5" is refused here before it is converted to the unsigned field.
            return v.starts_with('-') ? std::string("not an unsigned number: ") + v : std::string();
          },
          "UNSIGNED"));

  app.failure_message(CLI::FailureMessage::help);
  try {
    // CLI11 takes "--flag=true" for a flag; this flag takes no value at all.
    for (int i = 1; i < argc; ++i) {
      // Whatever follows "--" is positional, so the scan must not mistake it for the flag.
      if (std::string_view(argv[i]) == "--") break;
      // Thrown inside the try block so that it ends like any other command-line error, with code
      // 2.
      if (std::string_view(argv[i]).starts_with("--disable-network-agent="))
        throw CLI::ParseError("--disable-network-agent takes no value", CLI::ExitCodes::ArgumentMismatch);
    }
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp is itself a ParseError, so its handler must stand first; otherwise --help would
    // end with code 2.
    std::ostringstream out, err;
    app.exit(e, out, err);
    return ParseExit{0, out.str()};
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    app.exit(e, out, err);
    // CLI11's own exit code is ignored in favour of 2 for every kind of error.
    return ParseExit{2, err.str() + out.str()};
  }
  strings.copy_out();
  return args;
}

std::string resolve_cloud_url(const Args& args) {
  // A flag that was given wins even when it is empty; only the environment variable is ignored
  // when empty.
  if (args.cloud_url) return *args.cloud_url;
  return env_non_empty("TOVU_CLOUD_URL").value_or(kDefaultCloudUrl);
}

std::string resolve_auth_url(const Args& args) {
  if (args.auth_url) return *args.auth_url;
  return env_non_empty("TOVU_AUTH_SERVER_URL").value_or(kDefaultAuthUrl);
}

std::string resolve_msb_host(const Args& args) {
  // The flag is chosen by presence and emptiness is checked afterwards, so an empty --msb-host
  // gives "localhost" without a look at MSB_SERVER_HOST.
  auto v = args.msb_host ? args.msb_host : env_var("MSB_SERVER_HOST");
  return v && !v->empty() ? *v : "localhost";
}

std::optional<std::string> resolve_relay_url(const Args& args) {
  auto v = args.relay ? args.relay : env_var("TOVU_RELAY_URL");
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string resolve_display_name(const Args& args) {
  auto v = args.name;
  if (!v) v = env_var("HOSTNAME");
  if (!v) v = env_var("HOST");
  // Emptiness is tested only after a source has been picked: with HOSTNAME="" and HOST="box" the
  // result is "tovvmd", not "box".
  return v && !v->empty() ? *v : "tovvmd";
}

}  // namespace tovvmd
