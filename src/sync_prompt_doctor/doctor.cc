/*
 * Gathers what decides whether a sync prompt is due and how it would reach each agent, and prints
 * the result as text or JSON. The home is resolved first; without one the report stops there, with
 * "ran" false. The settings and the gh probe then feed one decision, which every agent section
 * combines with its own delivery plan. diagnose builds a single Json value and render_text reads
 * the same keys back, so a key renamed or dropped in a section must be changed in the renderer
 * too.
 */
#include "sync_prompt_doctor/doctor.h"

#include <cstdio>
#include <filesystem>

#include <qor/error.h>
#include <qor/owlery.h>
#include "common/registry_store.h"
#include "common/spool_store.h"
#include <qor/version.h>
#include "common/platform/env.h"
#include "common/platform/fs.h"
#include "common/platform/system.h"
#include <qor/sync_prompt.h>
#include <qor/sync_settings.h>
#include <qor/timestamp.h>

namespace qor::doctor {

namespace fs = std::filesystem;

namespace {

std::string utf8(const fs::path& path) { return platform::path_to_utf8(path); }

// An absent value becomes null rather than a missing key, so readers can index the key without
// testing for it, and an empty string stays distinct from none.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }


// ---- home and settings ----

Json home_section(std::optional<fs::path>& home) {
  Json out = Json::object();
  try {
    // home is set only after resolve_home returns. On a FatalError from it, home stays empty,
    // which is how diagnose knows to stop, and the message goes into the report instead of ending
    // the program.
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

// Hands the loaded settings back through used, so that the decision rests on the same load that
// the report shows and the file is not read a second time.
Json settings_section(const fs::path& home, SyncSettings& used) {
  const fs::path file = settings_path_in(home);
  const SettingsLoad load = load_sync_settings_from(file);
  used = load.settings;
  Json out = Json::object();
  out["path"] = utf8(file);
  out["problem"] = std::string(settings_problem_name(load.problem));
  out["summary"] = load.describe();
  // Any problem with the file marks the record as the default one, and the text report then says
  // so beside the path.
  out["default_record"] = load.problem != SettingsProblem::None;
  out["record"] = record_json(load.settings);
  Json backups = Json::array();
  for (const fs::path& backup : platform::backups_of(file)) backups.push_back(utf8(backup.filename()));
  out["backups"] = backups;
  return out;
}

// ---- gh ----

Json gh_section(const GhCheck& gh) {
  Json out = Json::object();
  out["path"] = text_or_null(gh.path);
  out["start_error"] = text_or_null(gh.start_error);
  // Null stands for a probe that gave no exit code, which keeps it apart from exit code 0.
  out["exit_code"] = gh.exit_code ? Json(*gh.exit_code) : Json(nullptr);
  out["elapsed_ms"] = gh.elapsed_ms;
  out["hung"] = gh.hung();
  out["budget_ms"] = kGhProbeWaitMs;
  out["available"] = gh.available();
  out["summary"] = gh.describe();
  return out;
}

// ---- agents ----

Json registry_json(const DeliveryPlan& plan) {
  Json out = Json::object();
  out["present"] = plan.row.has_value();
  // Without a row only "present" and "note" are written, so a reader must test "present" before it
  // touches the other keys.
  if (!plan.row) {
    out["note"] = plan.registry_note;
    return out;
  }
  out["address"] = text_or_null(plan.row->address);
  out["pid"] = plan.row->pid ? Json(*plan.row->pid) : Json(nullptr);
  out["started"] = text_or_null(plan.row->started);
  out["literal_address"] = plan.literal_address;
  // Three states: true, false, and null when it is not known whether the process lives. The text
  // report shows them as alive, gone and unknown.
  out["process_alive"] = plan.process_alive ? Json(*plan.process_alive) : Json(nullptr);
  switch (plan.connect) {
    case DeliveryPlan::Connect::NotTried: out["connect"] = "not tried"; break;
    case DeliveryPlan::Connect::Accepted: out["connect"] = "accepted"; break;
    case DeliveryPlan::Connect::Failed: out["connect"] = "failed: " + plan.connect_error; break;
  }
  out["removes_stale_row"] = plan.removes_stale_row;
  out["not_live"] = plan.not_live.empty() ? Json(nullptr) : Json(plan.not_live);
  return out;
}

// Writes one of three sets of keys: only "exists" when there is no perch; path, marker and perhaps
// a note when the waiting messages could not be counted; and the counts with their oldest and
// newest times otherwise. render_text tells them apart by "exists" first and then by whether
// "waiting" is there.
Json spool_json(const std::optional<fs::path>& perch) {
  Json out = Json::object();
  if (!perch) {
    out["exists"] = false;
    return out;
  }
  const SpoolSummary summary = spool_summary(*perch, kSyncPromptSender);
  out["path"] = utf8(spool_file(*perch));
  out["exists"] = summary.exists;
  out["marker"] = summary.marker;
  if (!summary.note.empty()) out["note"] = summary.note;
  if (!summary.waiting) return out;
  out["waiting"] = *summary.waiting;
  out["sync_prompts"] = summary.waiting_from_sender;
  out["oldest_created_at"] = summary.oldest_created_at ? Json(*summary.oldest_created_at) : Json(nullptr);
  out["newest_created_at"] = summary.newest_created_at ? Json(*summary.newest_created_at) : Json(nullptr);
  return out;
}

// Each path of the home tree that another user owns, or that others than
// the user may read or write, with the command that makes it the user's
// alone. A link is named for what it leads to (another user's folder, one
// others may write), but not walked into: what lies there is not the home's.
Json privacy_section(const fs::path& home) {
  Json exposed = Json::array();
  // The path is the path itself; a link's target goes in a member of its own.
  auto add = [&](const std::string& path, const std::string& who, const std::string& fix,
                 const std::optional<std::string>& link = std::nullopt) {
    Json entry = Json::object({{"path", path}, {"who", who}, {"fix", fix}});
    if (link) entry["link"] = *link;
    exposed.push_back(std::move(entry));
  };
  auto look = [&](const fs::path& path, bool link) {
    const bool folder = platform::file_kind(path) == platform::FileKind::Directory;
    const platform::Custody c = platform::custody_of(path, folder, false);
    if (link) {
      std::error_code ec;
      // With the error code, a link that cannot be read gives an empty target instead of an
      // exception, and the entry is still written.
      const fs::path target = fs::read_symlink(path, ec);
      if (c.kind == platform::Custody::Kind::Untrusted || c.kind == platform::Custody::Kind::Exposed) {
        add(utf8(path), c.detail, c.fix, utf8(target));
      }
      // A link stops here whether or not it was listed, so exposure_of is never asked about one.
      return;
    }
    // The choice depends on the wording of detail: an untrusted path is listed with that detail
    // only where it contains "owned by". Any other path goes on to exposure_of, so changing that
    // phrase would change which text and fix are reported.
    if (c.kind == platform::Custody::Kind::Untrusted && c.detail.find("owned by") != std::string::npos) {
      add(utf8(path), c.detail, c.fix);
    } else if (std::optional<platform::Exposure> e = platform::exposure_of(path)) {
      add(utf8(path), e->who, e->fix);
    }
  };
  // A home that has not been created gives an empty list, and nothing is walked.
  if (platform::file_kind(home) != platform::FileKind::Directory) return exposed;
  // The iterator below yields only what lies inside the home, so the home itself is looked at
  // separately.
  look(home, false);
  std::error_code ec;
  // By default the iterator does not descend into linked folders, which keeps the walk inside the
  // home. A folder that may not be opened is passed over, though its own entry is still looked at.
  fs::recursive_directory_iterator it(home, fs::directory_options::skip_permission_denied, ec);
  // increment(ec) reports an error through ec instead of throwing; the loop then ends and the
  // entries found so far are kept.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    look(it->path(), it->is_symlink(link_ec));
  }
  return exposed;
}

Json agent_section(const std::string& id, const Options& options, const DueDecision& decision) {
  const DeliveryPlan plan = plan_delivery(id, options.connect);
  Json out = Json::object();
  out["id"] = id;
  // Exactly one of "perch" and "refused" is non-null, and the renderer relies on that when it
  // prints the refusal.
  out["perch"] = plan.perch ? Json(utf8(*plan.perch)) : Json(nullptr);
  out["refused"] = plan.perch ? Json(nullptr) : Json(plan.refused);
  out["registry"] = registry_json(plan);
  out["spool"] = spool_json(plan.perch);
  out["delivery"] = std::string(to_string(plan.result));
  out["live_if_accepted"] = plan.live_if_accepted;
  std::string verdict = plan.describe();
  // 14 is the length of " if it accepts", so the hint lands right after that phrase. describe()
  // must contain it whenever live_if_accepted is true; keep the two in step.
  if (plan.live_if_accepted) verdict.insert(verdict.find(" if it accepts") + 14, " (--connect tries it)");
  // When nothing is due, the decision's reason replaces the delivery verdict, but the plan's
  // details stay in the other keys.
  out["verdict"] = decision.due ? verdict : "not due: " + decision.reason;
  return out;
}

}  // namespace

// Returns one of three things: options, an error, or text to print. Arguments are taken from left
// to right, so --help wins over a bad argument after it but not over one before it, and a repeated
// option keeps its last value.
ParsedArgs parse_args(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") return {std::nullopt, {}, std::string(kHelp)};
    if (a == "--version") return {std::nullopt, {}, std::string(kVersion) + "\n"};
    // The next argument is taken as the id whatever it looks like, so "--agent --connect" names an
    // agent "--connect". As the last argument, --agent has no value and falls through to the
    // error.
    if (a == "--agent" && i + 1 < args.size()) {
      options.agent = args[++i];
    } else if (a == "--connect") {
      // The format's value is checked before it is consumed, so "--format xml" is reported as an
      // unexpected "--format".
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
  report["exposed"] = privacy_section(*home);
  // One reading of the clock serves both the report and the decision, so the time shown is the
  // time that was judged.
  const std::string now = now_timestamp();
  report["clock"] = Json::object({{"now", now}});
  const GhCheck gh = options.gh();
  report["gh"] = gh_section(gh);
  const DueDecision decision = sync_prompt_decision(used, now, gh.available());
  report["decision"] = Json::object({{"due", decision.due}, {"reason", decision.reason}});

  // An agent given on the command line replaces the search through the home and is examined even
  // if the home does not know it.
  std::vector<std::string> ids =
      options.agent ? std::vector<std::string>{*options.agent} : agents_known_in(owlery_path_in(*home));
  Json agents = Json::array();
  for (const std::string& id : ids) agents.push_back(agent_section(id, options, decision));
  // Copied, not moved, because the single-agent verdict below still reads agents[0].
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

// Strings are returned bare because dump() would put quotes around them.
std::string value_text(const Json& v) {
  if (v.is_null()) return "-";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

// Expects a report shaped by diagnose. Indexing a const Json needs the key to exist, so keys that
// may be absent are tested first, and a report with "ran" false is left after the home line
// because it has no other sections.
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
    // The record starts as two spaces, so a size above 2 means an item is already there and a
    // comma is needed.
    if (record.size() > 2) record += ", ";
    record += key + " " + value_text(value);
  }
  line(record);
  std::string backups;
  for (const auto& b : s["backups"]) backups += (backups.empty() ? "" : ", ") + b.get<std::string>();
  line("  backups: " + (backups.empty() ? std::string("none") : backups));
  if (r["exposed"].empty()) {
    line("Privacy: only the user may read or write the home's files");
  } else {
    const std::size_t n = r["exposed"].size();
    line("Privacy: " + std::to_string(n) + (n == 1 ? " path" : " paths") + " of the home others may reach:");
    for (const Json& e : r["exposed"]) {
      const std::string link = e.contains("link") ? " (a link to " + e["link"].get<std::string>() + ")" : "";
      line("  " + e["path"].get<std::string>() + link + ": " + e["who"].get<std::string>() + "; fix: " +
           e["fix"].get<std::string>());
    }
  }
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
      line("  registry: " + value_text(row["address"]) +
           (row["literal_address"].get<bool>() ? "" : " (not a literal socket address)") + ", pid " +
           value_text(row["pid"]) + " (" + alive + "), started " + value_text(row["started"]) + "; connect: " +
           row["connect"].get<std::string>());
      if (!row["not_live"].is_null()) line("  not live: " + row["not_live"].get<std::string>());
    } else {
      line("  registry: " + row["note"].get<std::string>());
    }
    const Json& sp = a["spool"];
    if (!sp["exists"].get<bool>()) {
      line("  spool: none");
    } else if (sp.contains("waiting")) {
      // The times are integers or null, and null becomes "-" here because the formatter needs a
      // number.
      auto when = [](const Json& v) { return v.is_number_integer() ? format_utc_timestamp(v.get<std::int64_t>()) : "-"; };
      line("  spool: " + value_text(sp["waiting"]) + " waiting (" + value_text(sp["sync_prompts"]) +
           " of them sync prompts), created " + when(sp["oldest_created_at"]) + " to " +
           when(sp["newest_created_at"]) + "; " + std::string(kMarkerFileName) + " " + (sp["marker"].get<bool>() ? "present" : "absent"));
    } else {
      // Reached when the spool exists but its messages were not counted; the note says why, or "-"
      // stands in if there is none.
      line("  spool: " + value_text(sp.value("note", Json(nullptr))));
    }
    line("  verdict: " + a["verdict"].get<std::string>());
  }
  line("Verdict: " + r["verdict"].get<std::string>());
  return out;
}

// Returns 0 for a report written with a resolved home, 1 when standard output fails, and 2 for bad
// arguments or when no home can be resolved. In that last case the report is still printed.
int run(const std::vector<std::string>& args) {
  platform::prepare_console_streams();
  ParsedArgs parsed = parse_args(args);
  if (parsed.print) {
    const bool written = std::fwrite(parsed.print->data(), 1, parsed.print->size(), stdout) == parsed.print->size();
    return std::fflush(stdout) == 0 && written ? 0 : 1;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "%s\n%s\n", parsed.error.c_str(), kUsage);
    return 2;
  }
  const Json report = diagnose(*parsed.options);
  // Names and paths may hold bytes that are not valid UTF-8. By default dump would throw on them;
  // the replace handler writes a replacement character instead.
  const std::string text =
      parsed.options->json ? report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n" : render_text(report);
  // A report that did not reach standard output (a closed pipe, a full disk)
  // is no diagnosis: say so in one line and end with 1.
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // fflush comes first in the test so that it runs even after a short write. A full disk or closed
  // pipe may show only here, because fwrite can succeed by filling the buffer alone.
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
    std::fprintf(stderr, "error: cannot write the report to standard output\n");
    std::fflush(stderr);
    return 1;
  }
  return report["ran"].get<bool>() ? 0 : 2;
}

}  // namespace qor::doctor
