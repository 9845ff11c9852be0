/*
 * Turns the program's arguments into a CommandLine. parse_command_line() walks them once, handing
 * each option to its row in kOptionTable, whose apply function checks the value and writes it into
 * Options or records a help or version request; everything else is collected as positional. After
 * the walk, help or version output takes precedence over running. Otherwise the single positional
 * argument must be a buffer size that parse_size() accepts. Any refusal returns at once with the
 * usage exit status and a message pointing at --help, and usage_text() writes the help from the
 * same table.
 */
#include "main/options.h"

#include <ctype.h>
#include <sys/socket.h>

#include <limits>
#include <sstream>

#include "main/listen_address.h"
#include "upstream/request_headers.h"

#ifndef SP_VERSION
// Builds that do not define SP_VERSION report "unknown" for --version.
#define SP_VERSION "unknown"
#endif

namespace {

constexpr const char* kProgram = "streamproxy";
constexpr const char* kMissingSize = "Specify maximal buffer size";
constexpr const char* kSizeForm = "a whole number of bytes, optionally with K, M or G (16M = 16 MiB)";

// HELP and VERSION are recorded while parsing and acted on only after every argument has been
// checked.
enum class Action { NONE, HELP, VERSION };

struct OptionDef {
  const char* name;   // long form, without the dashes
  char short_name;    // 0: none
  const char* value;  // the value's name in the help; null: a flag
  const char* help;
  // Applies the option; false with `why` set when its value is refused.
  bool (*apply)(const std::string& value, Options* options, Action* action, std::string* why);
};

// New options are one row here; the help is written from this table.
const OptionDef kOptionTable[] = {
    {"listen", 'l', "ADDRESS", "listen on this IPv4 or IPv6 address only (default: every address)",
     [](const std::string& v, Options* o, Action*, std::string* why) {
       // Port 0 only serves the check; the address text itself is what gets stored.
       sockaddr_storage addr;
       socklen_t len;
       if (!listen_sockaddr(v, 0, &addr, &len)) {
         *why = "--listen needs a numeric IPv4 or IPv6 address, not '" + v + "'";
         return false;
       }
       o->listen = v;
       return true;
     }},
    {"header", 'H', "'NAME: VALUE'",
     "add this header to every upstream request; repeatable (a User-Agent given here replaces "
     "streamproxy's own, which goes over HTTPS only)",
     [](const std::string& v, Options* o, Action*, std::string* why) {
       header h;
       if (!parse_request_header(v, &h)) {
         // The value is not echoed: it may hold the very control characters refused.
         *why = "invalid --header: expected 'Name: value' with a token name that the client does not "
                "write itself (Host, Connection, Range, framing) and a value without control characters";
         return false;
       }
       o->headers.push_back(h);
       return true;
     }},
    {"proxy", 0, "http://[USER:PASSWORD@]HOST:PORT",
     "send every upstream request through this HTTP proxy (HTTPS by CONNECT); without it "
     "https_proxy, http_proxy and no_proxy of the environment apply",
     [](const std::string& v, Options* o, Action*, std::string* why) {
       // parse_proxy_url() fills why itself; the prefix names the option.
       if (parse_proxy_url(v, &o->proxy, why)) return true;
       *why = "invalid --proxy: " + *why;
       return false;
     }},
    {"continuous-timestamps", 0, nullptr,
     "shift the timestamps of MPEG-TS streams at ad breaks, variant switches and restarts so that "
     "time runs on without a jump (per stream: timeline=continuous or timeline=source)",
     [](const std::string&, Options* o, Action*, std::string*) { return o->continuous_timestamps = true; }},
    {"quiet", 'q', nullptr, "leave out the trace lines of the accept loop, the requests and the refresh countdown",
     [](const std::string&, Options* o, Action*, std::string*) { return o->quiet = true; }},
    {"share", 0, nullptr,
     "let the players of one live source share one download (each on-demand stream stays its own)",
     [](const std::string&, Options* o, Action*, std::string*) { return o->share = true; }},
    {"help", 'h', nullptr, "show this help and exit",
     [](const std::string&, Options*, Action* a, std::string*) {
       // Whichever of --help and --version comes first wins; a later one does not replace it.
       if (*a == Action::NONE) *a = Action::HELP;
       return true;
     }},
    {"version", 'V', nullptr, "show the version and exit",
     [](const std::string&, Options*, Action* a, std::string*) {
       if (*a == Action::NONE) *a = Action::VERSION;
       return true;
     }},
};

// Long forms may carry "=value"; short forms are exactly two characters and never carry a value
// inline, so "-lVALUE" is unknown. A bare "--" matches nothing here and is handled by the caller
// first.
const OptionDef* find_option(const std::string& arg, std::string* inline_value, bool* has_inline) {
  *has_inline = false;
  if (arg.size() > 2 && arg[0] == '-' && arg[1] == '-') {
    std::string name = arg.substr(2);
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
      *inline_value = name.substr(eq + 1);
      *has_inline = true;
      name.resize(eq);
    }
    for (const OptionDef& o : kOptionTable)
      if (name == o.name) return &o;
  } else if (arg.size() == 2 && arg[0] == '-') {
    for (const OptionDef& o : kOptionTable)
      if (o.short_name != 0 && arg[1] == o.short_name) return &o;
  }
  return nullptr;
}

// "-5" is a (refused) size, not an option.
bool looks_like_option(const std::string& arg) {
  // A lone "-" is not an option either and becomes a positional argument.
  return arg.size() > 1 && arg[0] == '-' && !isdigit(static_cast<unsigned char>(arg[1]));
}

CommandLine refuse(const std::string& why) {
  CommandLine c;
  c.exit_status = kUsageExitStatus;
  c.err = std::string(kProgram) + ": " + why + "\nTry '" + kProgram + " --help'.\n";
  return c;
}

}  // namespace

bool parse_size(const std::string& text, uint64_t* size, std::string* why) {
  // Leading white space and a plus sign are what a plain number always allowed.
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  const size_t digits_start = i;
  uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // The check runs before multiplying, so a value past 2^64 - 1 is flagged and reported later
    // instead of passing silently. Digits keep being consumed so the suffix check still runs.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  const std::string bad = "invalid buffer size '" + text + "': expected " + kSizeForm;
  if (i == digits_start) {
    *why = bad;
    return false;
  }
  // The suffix is one letter in either case, in powers of 1024: "16M" is 16 << 20 = 16777216
  // bytes. "1.5M", "16MB" and trailing spaces are refused.
  unsigned shift = 0;
  if (i < text.size()) {
    switch (toupper(static_cast<unsigned char>(text[i]))) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default:
        *why = bad;
        return false;
    }
    ++i;
  }
  if (i != text.size()) {
    *why = bad;
    return false;
  }
  // The shift is checked on the number before shifting: anything above the maximum shifted right
  // by 30 is refused for G, whereas 16777216G is 2^54 bytes and passes.
  if (overflow || (shift != 0 && value > (std::numeric_limits<uint64_t>::max() >> shift))) {
    *why = "buffer size '" + text + "' is out of range (at most 2^64 - 1 bytes)";
    return false;
  }
  value <<= shift;
  if (value == 0) {
    // Downloading pauses once the buffer holds this much, so 0 would never play.
    *why = "buffer size '" + text + "' is zero: the buffer must hold at least one byte";
    return false;
  }
  *size = value;
  return true;
}

std::string usage_text() {
  std::ostringstream s;
  s << "Usage: " << kProgram << " [OPTIONS] SIZE\n"
    << "\n"
    << "Serves an HLS source as one continuous stream on TCP port 7744:\n"
    << "  http://<host>:7744/stream?url=<url-encoded master playlist URL>&startFrom=0\n"
    << "\n"
    << "SIZE is the maximal buffer size of a stream in bytes, optionally with K, M or G\n"
    << "(powers of 1024: 16M = 16 MiB). Downloading pauses while a stream's buffer\n"
    << "holds that many bytes.\n"
    << "\n"
    << "Options:\n";
  for (const OptionDef& o : kOptionTable) {
    std::string form = "  ";
    if (o.short_name) form += std::string("-") + o.short_name + ", ";
    form += std::string("--") + o.name;
    if (o.value) form += std::string(" ") + o.value;
    // Forms shorter than 24 characters are padded so the help texts line up; longer ones get two
    // spaces instead.
    if (form.size() < 24) form.resize(24, ' ');
    else form += "  ";
    s << form << o.help << "\n";
  }
  s << "\n"
    << "Anyone who can reach the port can make the server fetch any URL and replace\n"
    << "its cache-server maps: keep it to a trusted network (--listen 127.0.0.1, a firewall).\n";
  return s.str();
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  // No argument at all keeps its historic message alone.
  if (args.empty()) {
    CommandLine c;
    c.exit_status = kUsageExitStatus;
    c.err = std::string(kMissingSize) + "\n";
    return c;
  }
  Options options;
  Action action = Action::NONE;
  std::vector<std::string> positional;
  bool options_ended = false;
  // Options and the size may come in any order until "--"; after it every argument is positional.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || !looks_like_option(arg)) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string value;
    bool has_inline = false;
    const OptionDef* def = find_option(arg, &value, &has_inline);
    if (def == nullptr) return refuse("unknown option '" + arg + "'");
    // A value-taking option without "=value" takes the next argument whatever it looks like, so in
    // "-H -x" the header value is "-x".
    if (def->value != nullptr && !has_inline) {
      if (i + 1 >= args.size()) return refuse(std::string("--") + def->name + " needs " + def->value);
      value = args[++i];
    } else if (def->value == nullptr && has_inline) {
      return refuse(std::string("--") + def->name + " takes no value");
    }
    std::string why;
    // Options apply in order, so a later --listen replaces an earlier one, while each --header
    // adds another entry.
    if (!def->apply(value, &options, &action, &why)) return refuse(why);
  }
  CommandLine c;
  // Help and version succeed even without a size, but any refused option has already returned.
  if (action == Action::HELP) {
    c.out = usage_text();
    return c;
  }
  if (action == Action::VERSION) {
    c.out = std::string(kProgram) + " " + SP_VERSION + "\n";
    return c;
  }
  if (positional.empty()) {
    c.exit_status = kUsageExitStatus;
    c.err = std::string(kMissingSize) + "\n";
    return c;
  }
  // Exactly one positional argument is allowed; the first extra one is named in the message.
  if (positional.size() > 1) return refuse("unexpected argument '" + positional[1] + "' after the size");
  std::string why;
  if (!parse_size(positional[0], &options.max_buffer_size, &why)) return refuse(why);
  c.run = true;
  c.options = options;
  return c;
}
