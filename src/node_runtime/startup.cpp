/*
 * Brings the node runtime back to a settled state at client start, then keeps its presence going
 * in the background. `recover_node_runtime` resolves the folder and journal paths, settles the
 * journal, sorts the receive folders against it and enters the kept inputs in the service's
 * `retained_inputs`. The order matters: the sort reads the job states the settlement leaves
 * behind, and the presence task starts only once both have succeeded. While settling, a record's
 * lease end may be asked of the service, under one time limit shared by all such questions.
 */
#include "node_runtime/startup.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "core/fs_seam.hpp"
#include "core/json/json.hpp"
#include "core/runtime/async.hpp"
#include "core/runtime/runtime.hpp"
#include "desktop/application.hpp"
#include "node_runtime/flows.hpp"
#include "node_records/journal.hpp"
#include "node_records/safe_removal.hpp"
#include "custody_records/custody_records.hpp"
#include "platform/known_folders.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/requests.hpp"

namespace brisel::node_runtime {

namespace fsys = std::filesystem;

namespace {

bool live_record_state(NodeJobState state) {
  return state == NodeJobState::awaiting_approval || state == NodeJobState::approved ||
         state == NodeJobState::running || state == NodeJobState::interrupted;
}

// Runs until the coroutine is destroyed, with the first pass at once. The sleep begins after a
// pass ends, so passes never overlap and the period is the interval plus the pass's own duration.
// `rt` is a plain pointer, so the runtime must outlive this task.
asio::awaitable<void> presence_task(std::shared_ptr<session_broker::SessionBroker> broker,
                                    std::shared_ptr<NodeRuntimeService> runtime, runtime::Runtime* rt) {
  for (;;) {
    auto pass = [broker, runtime] {
      node_presence_pass(*broker, *runtime);
      renew_idle_leases(*broker, *runtime);
    };
    (void)co_await runtime::run_blocking(*rt, std::move(pass));
    co_await runtime::sleep_for(runtime->presence_interval);
  }
}

}  // namespace

std::optional<time::UtcTime> service_lease_end(session_broker::SessionBroker& broker, const NodeJobRecord& record) {
  // The job id becomes part of the request path, so its form is checked before it is joined.
  if (!is_safe_id_str(record.job_id)) return std::nullopt;
  auto reply = session_broker::authorized_request(broker, "GET", "/v1/render-jobs/" + record.job_id, {}, std::nullopt);
  if (!reply || reply->status != 200) return std::nullopt;
  return read_service_lease_end(reply->body, record);
}

LeaseEndAsk within_limit(runtime::Runtime& rt, LeaseEndAsk ask, std::chrono::milliseconds limit) {
  // The deadline is fixed here, not per question: with a limit of 4000 ms, a first answer that
  // takes 3 s leaves at most 1 s for the next record. The returned function keeps a reference to
  // `rt`, which must outlive it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  return [&rt, ask = std::move(ask), deadline](const NodeJobRecord& record) -> std::optional<time::UtcTime> {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    auto answer = std::make_shared<std::promise<std::optional<time::UtcTime>>>();
    auto answered = answer->get_future();
    // The job owns copies of everything it uses because it may still be running after the waiter
    // has given up; a late answer then goes into a promise nobody reads.
    rt.post_blocking([ask, record, answer] {
      try {
        answer->set_value(ask(record));
      } catch (...) {
        // An exception becomes an immediate "no answer", so the waiter is not left until the
        // deadline.
        answer->set_value(std::nullopt);
      }
    });
    if (answered.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    return answered.get();
  };
}

std::string startup_error_text(NodeFailureCode code) {
  std::string out;
  bool upper = true;
  for (char c : node_failure_code_name(code)) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Relies on each word starting with a lowercase ASCII letter: 'c' is 99 - 97 + 65 = 67, which
    // is 'C'.
    out += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

std::string startup_failure_text(NodeFailureCode code, const NodeRuntimePaths& paths) {
  std::string text = startup_error_text(code);
  if (code == NodeFailureCode::journal_unavailable) text += ": " + paths.journal.string();
  return text;
}

Result<NodeRuntimePaths, NodeFailureCode> node_runtime_paths(const fsys::path& roaming_folder) {
  const fsys::path folder = roaming_folder / node_runtime_folder_name;
  // The folder must exist before `canonical` can resolve it.
  if (!fs_seam::real().create_directories(folder)) return fail(NodeFailureCode::reservation_invalid);
  auto root = fs_seam::real().canonical(folder);
  if (!root) return fail(NodeFailureCode::reservation_invalid);
  return NodeRuntimePaths{*root, *root / journal_file_name};
}

Result<NodeRuntimePaths, NodeFailureCode> node_runtime_paths(desktop::App& app) {
  auto roaming = platform::roaming_data_dir(app.context().identifier);
  if (!roaming) return fail(NodeFailureCode::reservation_invalid);
  return node_runtime_paths(*roaming);
}

Result<std::vector<ReceivedNodeInput>, NodeFailureCode> sort_receive_folders(const fsys::path& root,
                                                                             const fsys::path& journal,
                                                                             time::UtcTime now,
                                                                             const RecoveryReport& report,
                                                                             JournalSeams seams) {
  fs_seam::FileSystem& fs = *seams.fs;
  auto canonical = fs.canonical(root);
  if (!canonical) return fail(NodeFailureCode::cleanup_failed);
  // Loaded before the first removal, so a journal that cannot be read ends the sort with every
  // folder still in place.
  BRISEL_TRY(auto records, load_node_journal(journal, seams));
  auto entries = fs.list_directory(*canonical);
  if (!entries) return fail(NodeFailureCode::cleanup_failed);
  // A fixed order makes the choice between two folders of one attempt repeatable.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  std::vector<ReceivedNodeInput> kept;
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    if (json::to_valid_utf8(name) != name || name.size() < 4 || !name.starts_with(p2p_folder_prefix)) continue;
    if (entry.type != fs_seam::EntryType::directory) continue;
    const fsys::path folder = *canonical / name;
    auto remove = [&]() -> Status<NodeFailureCode> { return remove_directory_safely(*canonical, folder); };

    auto binding = p2p_handoff::load_p2p_workspace_binding(fs, folder / p2p_handoff::binding_file_name);
    // The folder must carry its own binding's session id: a binding for session "ab12" belongs in
    // "p2p-ab12". A failed removal ends the whole sort, and earlier removals stand.
    if (!binding || name != std::string(p2p_folder_prefix) + binding->session_id) {
      BRISEL_TRY_VOID(remove());
      continue;
    }
    const NodeJobRecord* record = nullptr;
    if (binding->render_job) {
      for (const auto& r : records)
        if (r.job_id == binding->render_job->job_id && r.attempt == binding->render_job->attempt) {
          record = &r;
          break;
        }
    }
    // A missing record is no reason to remove here; such a folder depends on its age below.
    if (record && (record->artifact_id != binding->artifact_id || !live_record_state(record->state))) {
      BRISEL_TRY_VOID(remove());
      continue;
    }
    bool fresh = false;
    if (auto created = time::parse_rfc3339(binding->created_at)) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now.since(*created)).count();
      // The cast truncates toward zero, so ages from just under 60 s in the future to just under
      // 960 s in the past count as fresh. A creation time that cannot be parsed is never fresh.
      fresh = age >= -59 && age <= 959;
    }
    // An approved or interrupted job holds its folder at any age. A running or unapproved one does
    // not, so its folder stays only while fresh.
    const bool held = record && (record->state == NodeJobState::approved || record->state == NodeJobState::interrupted);
    // An unfinished receive may stay on disk but is never returned as an input.
    if (!binding->receipt_ready) {
      if (!fresh && !held) BRISEL_TRY_VOID(remove());
      continue;
    }
    auto st = fs.status(folder / "ciphertext.age");
    // Passing this test guarantees that `render_job` and `selected_transport` are set, which the
    // lines below and `recover_node_runtime_disk` dereference unchecked.
    if (!binding->render_job || !st || st->type != fs_seam::EntryType::regular || (!fresh && !held) ||
        st->size != binding->declaration.ciphertext_bytes || !binding->selected_transport) {
      BRISEL_TRY_VOID(remove());
      continue;
    }
    kept.push_back(ReceivedNodeInput{binding->artifact_id, binding->declaration, folder / "ciphertext.age",
                                     binding->render_job, *binding->selected_transport});
  }

  // Two kept folders for one attempt would stop every later start: the first by name stays.
  std::vector<ReceivedNodeInput> unique;
  for (auto& input : kept) {
    const bool seen = std::any_of(unique.begin(), unique.end(),
                                  [&](const ReceivedNodeInput& u) { return u.render_job == input.render_job; });
    if (!seen) {
      unique.push_back(std::move(input));
      continue;
    }
    // `input` is still intact here, since it is moved from only in the branch above.
    const fsys::path folder = input.ciphertext_path.parent_path();
    if (report) report("node runtime: " + folder.filename().string() + ": a second receive folder of one attempt");
    BRISEL_TRY_VOID(remove_directory_safely(*canonical, folder));
  }
  return unique;
}

Status<NodeFailureCode> recover_node_runtime_disk(NodeRuntimeService& runtime, const NodeRuntimePaths& paths,
                                                  time::UtcTime now, const RecoveryReport& report, JournalSeams seams) {
  BRISEL_TRY_VOID(recover_node_jobs(paths.root, paths.journal, seams, report));
  BRISEL_TRY(auto inputs, sort_receive_folders(paths.root, paths.journal, now, report, seams));
  auto retained = runtime.retained_inputs.lock();
  if (retained.poisoned()) return fail(NodeFailureCode::journal_unavailable);
  for (auto& input : inputs) {
    AttemptKey key{input.render_job->job_id, input.render_job->attempt};
    // `emplace` does not replace an entry, so running recovery again while an input is still
    // retained fails here. Inputs entered before the clash remain.
    if (!retained->emplace(std::move(key), std::move(input)).second) return fail(NodeFailureCode::input_receive_failed);
  }
  return {};
}

Status<std::string> recover_node_runtime(desktop::App& app) {
  auto runtime = app.state<NodeRuntimeService>();
  auto broker = app.state<session_broker::SessionBroker>();
  if (!runtime || !broker) return fail(std::string("the node runtime is not registered"));
  auto paths = node_runtime_paths(app);
  if (!paths) return fail(startup_error_text(paths.error()));
  // A record left running whose own lease end has passed may still be leased at the service
  // (renewals extended it): the job itself tells before the record is settled, if it answers
  // soon; the main window waits for this.
  JournalSeams seams;
  // The broker is captured as a shared pointer because a request can outlast the wait for it.
  seams.service_lease_end = within_limit(
      app.runtime(), [broker](const NodeJobRecord& record) { return service_lease_end(*broker, record); },
      startup_service_limit);
  if (auto recovered = recover_node_runtime_disk(*runtime, *paths, time::system_clock().now(), report_to_stderr, seams);
      !recovered)
    return fail(startup_failure_text(recovered.error(), *paths));
  runtime::Runtime* rt = &app.runtime();
  // Spawned last, so no presence pass runs while the journal and folders are being settled.
  runtime::spawn_detached(*rt, presence_task(broker, runtime, rt), [](std::string_view) {});
  return {};
}

}  // namespace brisel::node_runtime
