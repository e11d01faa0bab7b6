/*
 * Turns argv into either a filled Cli or a CliExit that carries the text to print and the exit
 * status. CLI11 only splits the arguments: its own help is removed, and unknown or repeated
 * arguments are let through so that parse_cli can judge them afterwards and word each refusal
 * through usage_error. The order of those checks decides which message wins when several things
 * are wrong. The two functions at the end interpret single values given as text and do not read
 * the environment themselves.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>

#include "common/limits.hpp"

namespace olve {
namespace {

// The last path component, so "/opt/bin/ui" gives "ui". argc may be 0 and argv[0] null, hence the
// fixed fallback.
std::string program_name(int argc, char** argv) {
  std::string name = argc > 0 && argv[0] ? argv[0] : "olve_assistance_ui";
  auto slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Each piece ends with a full reset, so styled pieces can be joined but not nested: an inner reset
// would end the outer style too. Without colour the text passes through unchanged.
struct Style {
  bool color;
  std::string bold(const std::string& s) const { return color ? "\x1b[1m" + s + "\x1b[0m" : s; }
  std::string underline(const std::string& s) const { return color ? "\x1b[1m\x1b[4m" + s + "\x1b[0m" : s; }
  std::string red(const std::string& s) const { return color ? "\x1b[1m\x1b[31m" + s + "\x1b[0m" : s; }
  std::string yellow(const std::string& s) const { return color ? "\x1b[33m" + s + "\x1b[0m" : s; }
};

// Written out by hand, not generated from the options registered in parse_cli: an option added
// there shows up here only when it is added here as well.
std::string help_text(const std::string& name, const Style& st) {
  return "Olve Assistance web admin dashboard\n\n" + st.underline("Usage:") + " " + st.bold(name) + " [OPTIONS]\n\n" +
         st.underline("Options:") + "\n      " + st.bold("--dist") +
         " <PATH>\n          Path to a WASM single-page-application build directory. When set, the page handlers "
         "serve <dist>/index.html and /assets/<path> is served from <dist>/assets/<path>. Without it, the "
         "compiled-in page templates are rendered\n\n      " +
         st.bold("--static-revalidate") +
         "\n          Give /static/ files a strong ETag and Cache-Control: no-cache, and answer a matching "
         "If-None-Match with 304 (also with OLVE_STATIC_REVALIDATE=1)\n\n      " +
         st.bold("--allowed-origin") +
         " <ORIGIN>\n          A further origin (scheme://host[:port]) whose pages may call /rpc and open "
         "/ws/user/{id}, besides the page's own; repeatable (also OLVE_ALLOWED_ORIGINS, separated by commas)\n\n"
         "      " +
         st.bold("--frame-ancestors") +
         " <SOURCES>\n          Who may frame the pages: the CSP frame-ancestors sources, default 'self' (also "
         "OLVE_FRAME_ANCESTORS)\n\n      " +
         st.bold("--session-grace") +
         " <SECONDS>\n          Keep a user's session (event numbering, replay buffer, presence) this long after the "
         "user's last WebSocket closes, so a reload or a short outage loses no event; 0, the default, ends it "
         "at once (also OLVE_SESSION_GRACE)\n\n  " +
         st.bold("-h") + ", " + st.bold("--help") + "\n          Print help\n";
}

// Exits with status 2 and prints to stderr, unlike help, which uses status 0 and stdout. An empty
// tip leaves out its whole paragraph.
CliExit usage_error(const std::string& name, const Style& st, const std::string& message, const std::string& tip = {}) {
  std::string text = st.red("error:") + " " + message + "\n\n";
  if (!tip.empty()) text += "  " + st.bold("tip:") + " " + tip + "\n\n";
  text += st.underline("Usage:") + " " + st.bold(name) + " [OPTIONS]\n\nFor more information, try '" +
          st.bold("--help") + "'.\n";
  return CliExit{2, text, true};
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(int argc, char** argv, bool color) {
  const std::string name = program_name(argc, argv);
  const Style st{color};

  CLI::App app{"Olve Assistance web admin dashboard", name};
  app.set_help_flag();  // help is answered below, in our own words
  // Unknown arguments are collected instead of thrown, which lets help win over them: "--help
  // --bogus" still prints help.
  app.allow_extras();
  bool help = false;
  bool revalidate = false;
  std::vector<std::string> dist_values;
  std::vector<std::string> grace_values;
  // These names are free only because set_help_flag() removed CLI11's own flag; registering them
  // twice would throw.
  app.add_flag("-h,--help", help);
  // A vector with TakeAll keeps every occurrence, so repeats can be counted after parsing.
  // expected(1) limits each occurrence to one value; otherwise a vector option would also swallow
  // the arguments that follow it.
  app.add_option("--session-grace", grace_values)->type_name("SECONDS")->expected(1)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--static-revalidate", revalidate);
  std::vector<std::string> origin_values, ancestors_values;
  app.add_option("--allowed-origin", origin_values)->type_name("ORIGIN")->expected(1)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--frame-ancestors", ancestors_values)->type_name("SOURCES")->expected(1)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--dist", dist_values)->type_name("PATH")->expected(1)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    // The option is recognised by its name in CLI11's message, and --dist is what remains when no
    // other name matches. A new option that takes a value needs its own line here.
    std::string option = "--dist <PATH>";
    if (what.find("--allowed-origin") != std::string::npos) option = "--allowed-origin <ORIGIN>";
    if (what.find("--frame-ancestors") != std::string::npos) option = "--frame-ancestors <SOURCES>";
    if (what.find("--session-grace") != std::string::npos) option = "--session-grace <SECONDS>";
    return usage_error(name, st, "a value is required for '" + st.yellow(option) + "' but none was supplied");
  }
  if (help) return CliExit{0, help_text(name, st), false};
  const auto remaining = app.remaining();
  if (!remaining.empty()) {
    // Only the first leftover is reported, and the tip is given only when it looks like an option.
    const std::string& arg = remaining.front();
    std::string tip;
    if (!arg.empty() && arg.front() == '-')
      tip = "to pass '" + st.yellow(arg) + "' as a value, use '" + st.yellow("-- " + arg) + "'";
    return usage_error(name, st, "unexpected argument '" + st.yellow(arg) + "' found", tip);
  }
  if (dist_values.size() > 1)
    return usage_error(name, st, "the argument '" + st.yellow("--dist <PATH>") + "' cannot be used multiple times");
  if (grace_values.size() > 1)
    return usage_error(name, st,
                       "the argument '" + st.yellow("--session-grace <SECONDS>") + "' cannot be used multiple times");
  Cli cli;
  cli.static_revalidate = revalidate;
  // The one option with a value that may be repeated; the origins are passed on in order, exactly
  // as typed.
  cli.allowed_origins = std::move(origin_values);
  if (ancestors_values.size() > 1)
    return usage_error(name, st,
                       "the argument '" + st.yellow("--frame-ancestors <SOURCES>") + "' cannot be used multiple times");
  if (ancestors_values.size() == 1) cli.frame_ancestors = ancestors_values.front();
  if (grace_values.size() == 1) {
    cli.session_grace = parse_session_grace(grace_values.front());
    // Tests whether a value is present, not whether it is zero: "--session-grace 0" stores zero
    // seconds and passes, while leaving the flag out keeps the field empty.
    if (!cli.session_grace)
      return usage_error(name, st,
                         "invalid value '" + st.yellow(grace_values.front()) + "' for '" +
                             st.yellow("--session-grace <SECONDS>") + "': whole seconds from 0 to " +
                             std::to_string(LIMITS.max_session_grace.count()) + " expected");
  }
  if (dist_values.size() == 1) {
    // An empty path counts as no value and gets the same message as a missing one.
    if (dist_values.front().empty())
      return usage_error(name, st, "a value is required for '" + st.yellow("--dist <PATH>") + "' but none was supplied");
    cli.dist = dist_values.front();
  }
  return cli;
}

// Takes what getenv returns, so null means unset and gives false. Case is ignored but spaces are
// not: "Yes" counts, "yes " does not.
bool static_revalidate_requested(const char* env_value) {
  if (!env_value) return false;
  std::string v(env_value);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::optional<std::chrono::seconds> parse_session_grace(std::string_view text) {
  // Twelve digits keep n below 10^12, so the loop cannot overflow 64 bits before the range check.
  // Leading zeros count towards the length.
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    // Signs, spaces and decimal points are refused, so "+5" and "1.5" give nothing, while "90"
    // goes 9, then 9 * 10 + 0 = 90.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > LIMITS.max_session_grace.count()) return std::nullopt;
  return std::chrono::seconds(n);
}

}  // namespace olve
