#include "sync_prompt_doctor/doctor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include "common/error.h"
#include "common/owlery.h"
#include "common/perch_path.h"
#include "common/platform/env.h"
#include "common/platform/fs.h"
#include "common/platform/net.h"
#include "common/platform/process.h"
#include "common/platform/system.h"
#include "common/sqlite_db.h"
#include "common/sync_prompt.h"
#include "common/sync_settings.h"
#include "common/timestamp.h"

namespace qor::doctor {

namespace fs = std::filesystem;

namespace {

std::string utf8(const fs::path& path) { return platform::path_to_utf8(path); }

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool is_regular(const fs::path& path) { return platform::file_kind(path) == platform::FileKind::Regular; }

// ---- home and settings ----

Json home_section(std::optional<fs::path>& home) {
  Json out = Json::object();
  try {
    HomeChoice choice = resolve_home(platform_home_rules(), [](std::string_view name) { return platform::env_get(name); });
    home = platform::path_from_utf8(choice.path);
    out["path"] = utf8(*home);
    out["source"] = choice.source;
    out["exists"] = platform::file_kind(*home) == platform::FileKind::Directory;
  } catch (const FatalError& e) {
    out["path"] = nullptr;
    out["error"] = e.what();
  }
  return out;
}

Json record_json(const SyncSettings& s) {
  Json r = Json::object();
  r["state"] = std::string(sync_state_name(s.state));
  r["last_prompted_ts"] = text_or_null(s.last_prompted_ts);
  r["remind_after_ts"] = text_or_null(s.remind_after_ts);
  r["acked_ts"] = text_or_null(s.acked_ts);
  r["consecutive_failures"] = s.consecutive_failures;
  r["last_failure_ts"] = text_or_null(s.last_failure_ts);
  r["next_retry_after_ts"] = text_or_null(s.next_retry_after_ts);
  return r;
}

Json settings_section(const fs::path& home, SyncSettings& used) {
  const fs::path file = platform::join_path(home, "settings.json");
  const SettingsLoad load = load_sync_settings_from(file);
  used = load.settings;
  Json out = Json::object();
  out["path"] = utf8(file);
  out["problem"] = std::string(settings_problem_name(load.problem));
  out["summary"] = load.describe();
  out["default_record"] = load.problem != SettingsProblem::None;
  out["record"] = record_json(load.settings);
  Json backups = Json::array();
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8(it->path().filename());
    if (name.rfind("settings.json.bak", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (auto& n : names) backups.push_back(n);
  out["backups"] = backups;
  return out;
}

// ---- gh ----

Json gh_section(const GhCheck& gh) {
  Json out = Json::object();
  out["path"] = text_or_null(gh.path);
  out["start_error"] = text_or_null(gh.start_error);
  out["exit_code"] = gh.exit_code ? Json(*gh.exit_code) : Json(nullptr);
  out["elapsed_ms"] = gh.elapsed_ms;
  out["hung"] = gh.path && !gh.start_error && !gh.exit_code;
  out["budget_ms"] = kProbeBudgetMs;
  out["available"] = gh.available();
  out["summary"] = gh.describe();
  return out;
}

// ---- stores, read only ----

// Opens a database of the owlery for reading without writing anything: the
// main file alone when it has no write-ahead log; through its log when the
// log and its index are both there; not at all when a log waits without its
// index (opening it would have to recover it). Nothing when the file is
// missing; `note` says why a present file was not read.
std::optional<Database> open_store_read_only(const fs::path& file, std::string& note) {
  if (!platform::path_exists(file)) return std::nullopt;
  if (!is_regular(file)) {
    note = "not a regular file";
    return std::nullopt;
  }
  fs::path wal = file, shm = file;
  wal += "-wal";
  shm += "-shm";
  std::error_code ec;
  const bool has_log = platform::path_exists(wal) && fs::file_size(wal, ec) > 0 && !ec;
  if (has_log && !platform::path_exists(shm)) {
    note = "a write-ahead log waits to be recovered: not read, to leave it alone";
    return std::nullopt;
  }
  auto db = Database::open_read_only(file, /*immutable=*/!has_log);
  if (!db) {
    note = db.error().describe();
    return std::nullopt;
  }
  return std::move(db).value();
}

std::optional<std::int64_t> int_query(Database& db, std::string_view sql, SqlParams params = {}) {
  auto r = query_int64(db, sql, params);
  return r && r.value() ? r.value() : std::nullopt;
}

Json registry_row(Database* registry, const std::string& registry_note, const std::string& id, bool connect) {
  Json out = Json::object();
  if (!registry) {
    out["present"] = false;
    out["note"] = registry_note.empty() ? Json("no registry") : Json(registry_note);
    return out;
  }
  auto address = query_text(*registry, "SELECT address FROM agents WHERE id = ?1", {id});
  if (!address || !address.value()) {
    out["present"] = false;
    out["note"] = address ? Json("no row for this id") : Json(address.error().describe());
    return out;
  }
  out["present"] = true;
  out["address"] = *address.value();
  const std::optional<std::int64_t> pid = int_query(*registry, "SELECT pid FROM agents WHERE id = ?1", {id});
  out["pid"] = pid ? Json(*pid) : Json(nullptr);
  auto started = query_text(*registry, "SELECT started FROM agents WHERE id = ?1", {id});
  out["started"] = started && started.value() ? Json(*started.value()) : Json(nullptr);
  const auto socket_address = platform::parse_socket_address(*address.value());
  out["literal_address"] = socket_address.has_value();
  const bool pid_usable = pid && *pid >= 0 && *pid <= 0xFFFFFFFFLL;
  out["process_alive"] = pid_usable ? Json(platform::process_alive(static_cast<std::uint32_t>(*pid))) : Json(nullptr);
  if (!connect || !socket_address) {
    out["connect"] = "not tried";
  } else {
    auto c = platform::TcpConnection::connect(*socket_address, platform::Deadline::after_ms(kConnectTimeoutMs));
    out["connect"] = c ? std::string("accepted") : "failed: " + c.error().describe();
  }  // the connection closes here, nothing sent
  return out;
}

Json spool_section(const std::optional<fs::path>& perch) {
  Json out = Json::object();
  if (!perch) {
    out["exists"] = false;
    return out;
  }
  const fs::path file = *perch / "spool.db";
  out["path"] = utf8(file);
  out["exists"] = platform::path_exists(file);
  out["marker"] = platform::path_exists(*perch / ".has-messages");
  std::string note;
  std::optional<Database> db = open_store_read_only(file, note);
  if (!db) {
    if (!note.empty()) out["note"] = note;
    return out;
  }
  // Older spools have no "delivered" column: then every row waits.
  std::optional<std::int64_t> waiting = int_query(*db, "SELECT COUNT(*) FROM messages WHERE delivered = 0");
  const char* filter = "delivered = 0";
  if (!waiting) {
    waiting = int_query(*db, "SELECT COUNT(*) FROM messages");
    filter = "1";
  }
  if (!waiting) {
    out["note"] = "no messages table that can be read";
    return out;
  }
  const std::string where = std::string(" FROM messages WHERE ") + filter;
  out["waiting"] = *waiting;
  out["sync_prompts"] = int_query(*db, "SELECT COUNT(*)" + where + " AND from_id = 'psyche-sync-prompt'").value_or(0);
  auto oldest = int_query(*db, "SELECT MIN(created_at)" + where);
  auto newest = int_query(*db, "SELECT MAX(created_at)" + where);
  out["oldest_created_at"] = oldest ? Json(*oldest) : Json(nullptr);
  out["newest_created_at"] = newest ? Json(*newest) : Json(nullptr);
  return out;
}

// What a render now would do for this agent.
std::string agent_verdict(const Json& decision, const Json& agent) {
  if (!decision["due"].get<bool>()) return "not due: " + decision["reason"].get<std::string>();
  if (!agent["refused"].is_null()) return "would reach nobody: " + agent["refused"].get<std::string>();
  const Json& row = agent["registry"];
  if (row["present"].get<bool>() && row["literal_address"].get<bool>()) {
    const std::string address = row["address"].get<std::string>();
    const std::string connect = row["connect"].get<std::string>();
    if (connect == "accepted") return "would be delivered live to " + address;
    if (connect == "not tried") return "would be delivered live to " + address + " if it accepts (--connect tries it), else spooled";
  }
  const std::string perch = agent["perch"].get<std::string>();
  const fs::path perch_path = platform::path_from_utf8(perch);
  const auto kind = platform::file_kind(perch_path);
  if (kind && *kind != platform::FileKind::Directory) return "would reach nobody: " + perch + " is not a directory";
  const fs::path spool = perch_path / "spool.db";
  if (platform::path_exists(spool) && !is_regular(spool)) return "would reach nobody: " + utf8(spool) + " is not a regular file";
  std::string verdict = "would be spooled into " + utf8(spool);
  // The render removes the row of an agent that does not listen and whose
  // process is gone.
  if (row["present"].get<bool>() && row["connect"].get<std::string>().rfind("failed", 0) == 0 &&
      row["process_alive"] == false) {
    verdict += ", and the agent's stale registry row removed";
  }
  return verdict;
}

Json agent_section(const std::string& id, const fs::path& owlery, Database* registry, const std::string& registry_note,
                   const Options& options, const Json& decision) {
  Json out = Json::object();
  out["id"] = id;
  auto parts = perch_components(id, std::nullopt, platform::windows_file_names());
  std::optional<fs::path> perch;
  if (parts) {
    perch = owlery;
    for (const auto& p : parts.value()) *perch /= platform::path_from_utf8(p);
    out["perch"] = utf8(*perch);
    out["refused"] = nullptr;
  } else {
    out["perch"] = nullptr;
    out["refused"] = parts.error().describe();
  }
  out["registry"] = registry_row(registry, registry_note, id, options.connect);
  out["spool"] = spool_section(perch);
  out["verdict"] = agent_verdict(decision, out);
  return out;
}

// Every agent the home knows of: registry rows and perch directories, nested
// ones included.
std::vector<std::string> known_agents(const fs::path& owlery, Database* registry) {
  std::set<std::string> ids;
  if (registry) {
    auto rows = query_texts(*registry, "SELECT id FROM agents ORDER BY id", {});
    if (rows) ids.insert(rows.value().begin(), rows.value().end());
  }
  std::error_code ec;
  for (fs::directory_iterator it(owlery, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec)) continue;
    ids.insert(utf8(it->path().filename()));
    std::error_code nested_ec;
    for (fs::directory_iterator n(it->path() / "nested", nested_ec), nend; !nested_ec && n != nend;
         n.increment(nested_ec)) {
      if (n->is_directory(kind_ec)) ids.insert(utf8(n->path().filename()));
    }
  }
  return {ids.begin(), ids.end()};
}

}  // namespace

bool GhCheck::available() const { return exit_code && *exit_code == 0 && elapsed_ms <= kProbeBudgetMs; }

std::string GhCheck::describe() const {
  if (!path) return "not found on PATH (absolute entries only): the render counts gh as unavailable";
  if (start_error) return "could not be started: " + *start_error + ": the render counts gh as unavailable";
  if (!exit_code) {
    return "no answer within " + std::to_string(waited_ms) + " ms (hung): the render counts gh as unavailable";
  }
  std::string text = "answered in " + std::to_string(elapsed_ms) + " ms with exit code " + std::to_string(*exit_code);
  if (*exit_code != 0) return text + ": the render counts gh as unavailable";
  if (elapsed_ms > kProbeBudgetMs) {
    return text + ": over the " + std::to_string(kProbeBudgetMs) +
           " ms budget, so the render counts gh as unavailable";
  }
  return text + ": within the " + std::to_string(kProbeBudgetMs) + " ms budget, so gh is available";
}

GhCheck check_gh(int wait_ms) {
  GhCheck check;
  check.waited_ms = wait_ms;
  const std::optional<fs::path> found = platform::find_program("gh");
  if (!found) return check;
  check.path = utf8(*found);
  const auto start = std::chrono::steady_clock::now();
  auto child = platform::ChildProcess::start(*check.path, {"--version"}, platform::StdinMode::Null);
  if (!child) {
    check.start_error = child.error().describe();
    return check;
  }
  auto ended = child.value().wait_until(platform::Deadline::after_ms(wait_ms));
  check.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (ended && ended.value()) {
    check.exit_code = *ended.value();
  } else {
    child.value().terminate_and_wait();
  }
  return check;
}

ParsedArgs parse_args(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--agent" && i + 1 < args.size()) {
      options.agent = args[++i];
    } else if (a == "--connect") {
      options.connect = true;
    } else if (a == "--format" && i + 1 < args.size() && (args[i + 1] == "text" || args[i + 1] == "json")) {
      options.json = args[++i] == "json";
    } else {
      return {std::nullopt, "unexpected argument: " + a};
    }
  }
  return {options, {}};
}

Json diagnose(const Options& options) {
  Json report = Json::object();
  std::optional<fs::path> home;
  report["home"] = home_section(home);
  report["ran"] = home.has_value();
  if (!home) return report;

  SyncSettings used;
  report["settings"] = settings_section(*home, used);
  const std::string now = now_timestamp();
  report["clock"] = Json::object({{"now", now}});
  const GhCheck gh = options.gh();
  report["gh"] = gh_section(gh);
  const DueDecision decision = sync_prompt_decision(used, now, gh.available());
  report["decision"] = Json::object({{"due", decision.due}, {"reason", decision.reason}});

  const fs::path owlery = platform::join_path(*home, "owlery");
  std::string registry_note;
  std::optional<Database> registry = open_store_read_only(owlery / ".registry", registry_note);
  std::vector<std::string> ids = options.agent ? std::vector<std::string>{*options.agent}
                                               : known_agents(owlery, registry ? &*registry : nullptr);
  Json agents = Json::array();
  for (const std::string& id : ids) {
    agents.push_back(agent_section(id, owlery, registry ? &*registry : nullptr, registry_note, options,
                                   report["decision"]));
  }
  report["agents"] = agents;
  if (ids.empty()) {
    report["verdict"] = decision.due ? "due, but no agent is known: give one with --agent"
                                     : "not due: " + decision.reason;
  } else if (ids.size() == 1) {
    report["verdict"] = agents[0]["verdict"];
  } else {
    report["verdict"] = "see each agent";
  }
  return report;
}

namespace {

std::string value_text(const Json& v) {
  if (v.is_null()) return "-";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

std::string render_text(const Json& r) {
  std::string out;
  auto line = [&](const std::string& text) { out += text + "\n"; };
  const Json& home = r["home"];
  if (!r["ran"].get<bool>()) {
    line("Home: none can be resolved: " + home["error"].get<std::string>());
    return out;
  }
  line("Home: " + home["path"].get<std::string>() + " (from " + home["source"].get<std::string>() + ")" +
       (home["exists"].get<bool>() ? "" : ", not created yet"));
  const Json& s = r["settings"];
  line("Settings: " + s["path"].get<std::string>() + ": " + s["summary"].get<std::string>() +
       (s["default_record"].get<bool>() ? "; the render uses the default record" : ""));
  std::string record = "  ";
  for (const auto& [key, value] : s["record"].items()) {
    if (record.size() > 2) record += ", ";
    record += key + " " + value_text(value);
  }
  line(record);
  std::string backups;
  for (const auto& b : s["backups"]) backups += (backups.empty() ? "" : ", ") + b.get<std::string>();
  line("  backups: " + (backups.empty() ? std::string("none") : backups));
  line("Clock: " + r["clock"]["now"].get<std::string>());
  line("gh: " + (r["gh"]["path"].is_null() ? std::string() : r["gh"]["path"].get<std::string>() + " ") +
       r["gh"]["summary"].get<std::string>());
  line(std::string("Decision: ") + (r["decision"]["due"].get<bool>() ? "due: " : "not due: ") +
       r["decision"]["reason"].get<std::string>());
  for (const Json& a : r["agents"]) {
    line("Agent " + a["id"].get<std::string>() + ":");
    line("  perch: " + (a["perch"].is_null() ? "refused: " + a["refused"].get<std::string>() : a["perch"].get<std::string>()));
    const Json& row = a["registry"];
    if (row["present"].get<bool>()) {
      std::string alive = row["process_alive"].is_null() ? "unknown" : row["process_alive"].get<bool>() ? "alive" : "gone";
      line("  registry: " + row["address"].get<std::string>() +
           (row["literal_address"].get<bool>() ? "" : " (not a literal socket address)") + ", pid " +
           value_text(row["pid"]) + " (" + alive + "), started " + value_text(row["started"]) + "; connect: " +
           row["connect"].get<std::string>());
    } else {
      line("  registry: " + row["note"].get<std::string>());
    }
    const Json& sp = a["spool"];
    if (!sp["exists"].get<bool>()) {
      line("  spool: none");
    } else if (sp.contains("waiting")) {
      auto when = [](const Json& v) { return v.is_number_integer() ? format_utc_timestamp(v.get<std::int64_t>()) : "-"; };
      line("  spool: " + value_text(sp["waiting"]) + " waiting (" + value_text(sp["sync_prompts"]) +
           " of them sync prompts), created " + when(sp["oldest_created_at"]) + " to " +
           when(sp["newest_created_at"]) + "; .has-messages " + (sp["marker"].get<bool>() ? "present" : "absent"));
    } else {
      line("  spool: " + value_text(sp.value("note", Json(nullptr))));
    }
    line("  verdict: " + a["verdict"].get<std::string>());
  }
  line("Verdict: " + r["verdict"].get<std::string>());
  return out;
}

int run(const std::vector<std::string>& args) {
  platform::prepare_console_streams();
  ParsedArgs parsed = parse_args(args);
  if (!parsed.options) {
    std::fprintf(stderr, "%s\n%s\n", parsed.error.c_str(), kUsage);
    return 2;
  }
  const Json report = diagnose(*parsed.options);
  const std::string text =
      parsed.options->json ? report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n" : render_text(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return report["ran"].get<bool>() ? 0 : 2;
}

}  // namespace qor::doctor
