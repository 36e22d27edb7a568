/*
 * Implements the ready-made handlers: CORS headers and preflight answers, serving files from an
 * in-memory tree, and a page showing process and host figures. Each public function builds a
 * Handler closure that captures its configuration once. Per request, the closure either answers or
 * calls c.Next() to pass the request down the chain. Static-file lookups first go through
 * TreePath, which decodes the URL path and resolves "." and ".." segments, so the tree never sees
 * them. All requests of one monitor handler share a single MonitorFigures object. Its mutex
 * serialises the /proc reads and keeps the previous CPU sample, which is needed to turn cumulative
 * tick counters into percentages.
 */
#include "core/server/web/middleware.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <fstream>
#include <mutex>
#include <sstream>

namespace vexa::core::server::web {

namespace {

// Strips only spaces and tabs from both ends; an all-blank item becomes empty, and SplitOrigins
// then drops it.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The path of a request inside a file tree: percent-decoded, without the leading "/", with
// "." and ".." segments resolved inside the tree. nullopt for a path that cannot be decoded.
std::optional<std::string> TreePath(std::string_view raw) {
  // make_pct_string_view rejects malformed escapes such as "%zz", so such a path yields nullopt
  // and StaticFiles passes the request on instead of looking anything up.
  auto pct = boost::urls::make_pct_string_view(raw);
  if (!pct) return std::nullopt;
  std::string decoded = pct->decode();
  // A decoded NUL is refused outright, so "%00" never reaches the tree lookup.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  // The views in parts point into decoded, which lives until out has been built from them.
  std::vector<std::string_view> parts;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty segments from doubled or trailing slashes, and "." segments, are skipped, so "/docs/"
    // and "/docs" both become "docs".
    if (seg.empty() || seg == ".") continue;
    // ".." drops the last kept segment and is ignored at the root, so the result stays inside the
    // tree: "/../../etc/passwd" becomes "etc/passwd" and "/a/./b/../c" becomes "a/c".
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  // A path with no segments left gives "", which FileTree treats as the root.
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

// --- cross-origin resource sharing ---

std::vector<std::string> SplitOrigins(std::string_view joined) {
  // Splits on commas, trims each item and drops empty ones: "a, ,b," gives {"a", "b"}, and an
  // empty input gives an empty list.
  std::vector<std::string> out;
  while (!joined.empty()) {
    auto comma = joined.find(',');
    auto item = TrimSpaces(joined.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    joined = comma == std::string_view::npos ? std::string_view() : joined.substr(comma + 1);
  }
  return out;
}

Handler Cors(CorsConfig config) {
  // A list given as one joined string ("a,b") is the same as two entries.
  std::vector<std::string> origins;
  for (const auto& o : config.allow_origins) {
    for (auto& one : SplitOrigins(o)) origins.push_back(std::move(one));
  }
  // The wildcard is looked for after splitting, so a "*" inside a joined entry such as "a,*"
  // counts too.
  bool any = std::find(origins.begin(), origins.end(), "*") != origins.end();
  config.allow_origins = std::move(origins);
  // Credentials with a wildcard origin are refused by every browser: serve the wildcard without.
  if (any) config.allow_credentials = false;
  // The flattened config is moved into the closure once; each request only reads it.
  return [config = std::move(config), any](Ctx& c) -> Status {
    std::string origin(c.Get("Origin"));
    std::string allowed;
    // Without an Origin header, allowed stays empty and no Access-Control header is added.
    if (!origin.empty()) {
      if (any) {
        allowed = "*";
      } else {
        for (const auto& o : config.allow_origins) {
          if (o.size() == origin.size() && std::equal(o.begin(), o.end(), origin.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
              })) {
            // The request's own spelling of the origin is echoed back, not the configured one.
            allowed = origin;
            break;
          }
        }
      }
    }
    // Only OPTIONS with an Origin counts as a preflight. Every other request continues down the
    // chain and gets the allow headers only when its origin matched.
    if (c.Method() != "OPTIONS" || origin.empty()) {
      // Vary: Origin is added even when nothing is allowed, because the answer still depends on
      // that header.
      c.Vary("Origin");
      if (!allowed.empty()) {
        c.Set("Access-Control-Allow-Origin", allowed);
        if (config.allow_credentials) c.Set("Access-Control-Allow-Credentials", "true");
        if (!config.expose_headers.empty()) c.Set("Access-Control-Expose-Headers", config.expose_headers);
      }
      return c.Next();
    }
    // Preflight.
    c.Vary("Origin");
    c.Vary("Access-Control-Request-Method");
    c.Vary("Access-Control-Request-Headers");
    // A preflight from an origin that is not allowed still gets 204, but with no
    // Access-Control-Allow header.
    if (!allowed.empty()) {
      c.Set("Access-Control-Allow-Origin", allowed);
      c.Set("Access-Control-Allow-Methods", config.allow_methods);
      if (config.allow_credentials) c.Set("Access-Control-Allow-Credentials", "true");
      // With no configured allow_headers, the requested headers are echoed back; when the request
      // names none either, the header is left out.
      std::string_view headers = config.allow_headers.empty() ? c.Get("Access-Control-Request-Headers")
                                                              : std::string_view(config.allow_headers);
      if (!headers.empty()) c.Set("Access-Control-Allow-Headers", headers);
      // A max_age of 0 or less leaves Access-Control-Max-Age out.
      if (config.max_age > 0) c.Set("Access-Control-Max-Age", std::to_string(config.max_age));
    }
    // The preflight is answered here and never reaches the routes below.
    return c.SendStatus(204);
  };
}

// --- embedded files ---

std::optional<std::string_view> MapFileTree::ReadFile(std::string_view path) const {
  // files_ uses std::less<>, so the string_view is looked up without building a std::string.
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return std::string_view(it->second);
}

// A path is a directory when some key starts with "path/". lower_bound lands on the first key not
// below that prefix, which is the only one that can start with it. For "assets" that key is
// "assets/app.js". For "ass", lower_bound also returns "assets/app.js", but that key does not
// start with "ass/", so the answer is false.
bool MapFileTree::IsDir(std::string_view path) const {
  // "" is the root and counts as a directory even for an empty map.
  if (path.empty()) return true;
  std::string prefix(path);
  prefix += '/';
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

Status SendFile(Ctx& c, const FileTree& tree, std::string_view path) {
  auto data = tree.ReadFile(path);
  if (!data) return HttpError(404);
  c.SetStatus(200);
  // The file's bytes are copied into the response; the Content-Type comes from the path's
  // extension through MimeType.
  return c.Send(std::string(*data), MimeType(path));
}

Handler StaticFiles(std::shared_ptr<const FileTree> tree) {
  return [tree = std::move(tree)](Ctx& c) -> Status {
    // Other methods fall through untouched, so a POST to a file path still reaches later routes.
    if (c.Method() != "GET" && c.Method() != "HEAD") return c.Next();
    auto path = TreePath(c.Path());
    if (!path) return c.Next();
    // A file match is tried before the directory check; the root "" is never a file key, so it
    // takes the index branch.
    if (tree->ReadFile(*path)) return SendFile(c, *tree, *path);
    if (tree->IsDir(*path)) {
      // The root's index is "index.html" itself; any other directory gets "/index.html" appended.
      std::string index = path->empty() ? "index.html" : *path + "/index.html";
      if (tree->ReadFile(index)) return SendFile(c, *tree, index);
      // A directory without an index is answered 403 rather than passed on.
      return HttpError(403);
    }
    return c.Next();
  };
}

// --- process monitor ---

namespace {

// Cumulative counters taken at one instant; only the difference between two samples is meaningful.
struct CpuSample {
  double process_ticks = 0;  // user + system of this process
  double host_busy = 0;
  double host_total = 0;
  std::chrono::steady_clock::time_point at;
};

CpuSample TakeSample() {
  CpuSample s;
  s.at = std::chrono::steady_clock::now();
  {
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    // Fields after the command name, which is in parentheses and may hold spaces.
    auto close = line.rfind(')');
    if (close != std::string::npos) {
      // close + 2 skips ") ", so the first token read is field 3 in proc(5) numbering.
      std::istringstream fields(line.substr(close + 2));
      std::string f;
      for (int i = 3; i <= 15 && fields >> f; ++i) {
        // Fields 14 and 15 are utime and stime in clock ticks; their sum is this process's CPU
        // time.
        if (i == 14 || i == 15) s.process_ticks += std::strtod(f.c_str(), nullptr);
      }
    }
  }
  {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    double v, total = 0, idle = 0;
    // Up to ten per-state tick counts are summed; a shorter line just ends the loop early.
    for (int i = 0; i < 10 && in >> v; ++i) {
      total += v;
      if (i == 3 || i == 4) idle += v;  // idle and iowait
    }
    s.host_total = total;
    s.host_busy = total - idle;
  }
  return s;
}

// Returns a /proc/meminfo value converted from kB to bytes, or 0 when the key is missing or the
// file cannot be read.
uint64_t MemInfo(std::string_view key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  uint64_t kb = 0;
  std::string unit;
  while (in >> name >> kb) {
    // Discards the rest of the line, the unit, so the next read starts at the next name.
    std::getline(in, unit);
    // The size check allows exactly one character after the key (the ':'), so a key only matches a
    // name of exactly its own length plus that character.
    if (name.size() == key.size() + 1 && name.compare(0, key.size(), key) == 0) return kb * 1024;
  }
  return 0;
}

// Counts socket-table rows. An unreadable or empty file gives 0; the n > 0 check keeps the header
// subtraction from wrapping.
size_t CountLines(const char* path) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) ++n;
  return n > 0 ? n - 1 : 0;  // the header line
}

// CPU figures are percentages, memory figures are bytes, and connection figures are plain counts.
struct Figures {
  double pid_cpu = 0, os_cpu = 0;
  uint64_t pid_ram = 0, os_ram = 0, os_total_ram = 0;
  double load_avg = 0;
  size_t pid_conns = 0, os_conns = 0;
};

// Takes the figures; `last` is the CPU sample of the previous measurement, replaced by this one.
Figures Measure(const App& app, CpuSample& last) {
  Figures f;
  {
    CpuSample now = TakeSample();
    double secs = std::chrono::duration<double>(now.at - last.at).count();
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // CPU seconds are the tick delta divided by ticks per second, then divided by elapsed seconds.
    // Example: 50 ticks over 0.5 s at 100 ticks/s gives 100%. Several busy threads can push the
    // figure above 100.
    if (secs > 0 && ticks > 0) f.pid_cpu = (now.process_ticks - last.process_ticks) / ticks / secs * 100.0;
    // The host share is the busy delta over the total delta; a total that did not grow leaves 0
    // instead of dividing by zero.
    if (now.host_total > last.host_total)
      f.os_cpu = (now.host_busy - last.host_busy) / (now.host_total - last.host_total) * 100.0;
    // The new sample becomes the baseline, so each figure covers the interval since the previous
    // measurement.
    last = now;
  }
  {
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    in >> size >> resident;
    // statm's second field is resident pages; multiplying by the page size gives bytes.
    f.pid_ram = resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  }
  f.os_total_ram = MemInfo("MemTotal");
  uint64_t avail = MemInfo("MemAvailable");
  // Used host memory is total minus available, clamped to 0 when available is not smaller, which
  // includes both reads failing.
  f.os_ram = f.os_total_ram > avail ? f.os_total_ram - avail : 0;
  {
    std::ifstream in("/proc/loadavg");
    in >> f.load_avg;
  }
  f.pid_conns = app.stats().open;
  // Counts every row of the host's IPv4 and IPv6 TCP tables, while pid_conns is the engine's own
  // open-connection count.
  f.os_conns = CountLines("/proc/net/tcp") + CountLines("/proc/net/tcp6");
  return f;
}

// Escapes <, >, & and double quotes; single quotes pass through unchanged.
std::string EscapeHtmlText(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      default: out += ch;
    }
  }
  return out;
}

// The figures of one monitor page, measured at most once per kMonitorRefresh: the page is
// open to anyone, and reading the host's socket tables on every request would let clients
// keep the engine's threads busy.
class MonitorFigures {
 public:
  explicit MonitorFigures(MonitorClock now) : now_(std::move(now)) {}

  // Measures at most once per kMonitorRefresh under mu_; callers in between get a copy of the last
  // figures.
  Figures Get(const App& app) {
    std::lock_guard lock(mu_);
    auto now = now_();
    // A clock that moved backwards (now < at_) forces a new measurement, so the figures do not
    // freeze until the clock catches up.
    if (!measured_ || now - at_ >= kMonitorRefresh || now < at_) {
      figures_ = Measure(app, last_);
      at_ = now;
      measured_ = true;
    }
    return figures_;
  }

 private:
  MonitorClock now_;
  std::mutex mu_;
  // The baseline is taken at construction, so the first Get already has an interval to compute CPU
  // use over.
  CpuSample last_ = TakeSample();             // guarded by mu_
  Figures figures_;                           // guarded by mu_
  std::chrono::steady_clock::time_point at_;  // guarded by mu_
  bool measured_ = false;                     // guarded by mu_
};

}  // namespace

Handler Monitor(std::string title, MonitorClock now) {
  // An empty MonitorClock falls back to the steady clock; a caller-supplied clock controls when
  // figures refresh.
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  // One MonitorFigures is shared through the shared_ptr by every request of this handler and by
  // every copy of it.
  auto figures = std::make_shared<MonitorFigures>(std::move(now));
  // The title is escaped once, when the handler is built, not on each request.
  return [title = EscapeHtmlText(title), figures](Ctx& c) -> Status {
    if (c.Method() != "GET" && c.Method() != "HEAD") return c.Next();
    Figures f = figures->Get(c.GetApp());
    // Any Accept value containing "application/json" selects the JSON form; the page's own script
    // asks for it this way.
    if (c.Get("Accept").find("application/json") != std::string_view::npos) {
      return c.Json(fmt::format(
          R"({{"pid":{{"cpu":{:.2f},"ram":{},"conns":{}}},"os":{{"cpu":{:.2f},"ram":{},"total_ram":{},"load_avg":{:.2f},"conns":{}}}}})",
          f.pid_cpu, f.pid_ram, f.pid_conns, f.os_cpu, f.os_ram, f.os_total_ram, f.load_avg, f.os_conns));
    }
    auto mib = [](uint64_t b) { return static_cast<double>(b) / (1024.0 * 1024.0); };
    // Uses positional arguments ({0} appears twice, for the title) and doubled braces for literal
    // CSS and JavaScript braces. The script polls the same URL every 2000 ms and rewrites cells by
    // id, so these ids must match the script's.
    std::string page = fmt::format(
        R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{0}</title>
<style>body{{font-family:sans-serif;margin:2em}}td,th{{padding:.3em 1em;text-align:left}}</style></head>
<body><h1>{0}</h1>
<table>
<tr><th></th><th>CPU</th><th>Memory</th><th>Connections</th><th>Load</th></tr>
<tr><th>Process</th><td id="pc">{1:.2f}%</td><td id="pr">{2:.1f} MiB</td><td id="pn">{3}</td><td></td></tr>
<tr><th>Host</th><td id="oc">{4:.2f}%</td><td id="or">{5:.1f} / {6:.1f} MiB</td><td id="on">{7}</td><td id="ol">{8:.2f}</td></tr>
</table>
<script>
setInterval(async () => {{
  const r = await fetch(location.href, {{headers: {{Accept: "application/json"}}}});
  if (!r.ok) return;
  const d = await r.json(), m = b => (b / 1048576).toFixed(1);
  const set = (id, t) => document.getElementById(id).textContent = t;
  set("pc", d.pid.cpu.toFixed(2) + "%"); set("pr", m(d.pid.ram) + " MiB"); set("pn", d.pid.conns);
  set("oc", d.os.cpu.toFixed(2) + "%"); set("or", m(d.os.ram) + " / " + m(d.os.total_ram) + " MiB");
  set("on", d.os.conns); set("ol", d.os.load_avg.toFixed(2));
}}, 2000);
</script></body></html>
)",
        title, f.pid_cpu, mib(f.pid_ram), f.pid_conns, f.os_cpu, mib(f.os_ram), mib(f.os_total_ram),
        f.os_conns, f.load_avg);
    return c.Send(std::move(page), "text/html; charset=utf-8");
  };
}

}  // namespace vexa::core::server::web
