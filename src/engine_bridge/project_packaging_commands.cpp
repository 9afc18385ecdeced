// The page's packaging commands: inspecting a source, planning and collecting it, and the
// Handoff package prepared in private storage.

#include "core/text.hpp"
#include "core/runtime/runtime.hpp"
#include "desktop/command_binding.hpp"
#include "engine_bridge/project_packaging.hpp"
#include "engine_bridge/project_packaging_records.hpp"

namespace brisel::project_packaging {
namespace {

using commands::row;
using json::field;
using enum commands::Execution;

// Both the inspect and the discard command read this record, so a change to it reaches both.
struct SourceArgs {
  std::string path;
  static constexpr auto fields() { return std::tuple{field("path", &SourceArgs::path)}; }
};
struct PlanArgs {
  std::string path;
  std::string mode;
  std::optional<std::string> candidate_id;
  // The key strings are what the page sends: candidateId is camel case there and candidate_id
  // here. The member can be renamed freely, the key only together with the page.
  static constexpr auto fields() {
    return std::tuple{field("path", &PlanArgs::path), field("mode", &PlanArgs::mode),
                      field("candidateId", &PlanArgs::candidate_id)};
  }
};
struct CollectArgs {
  std::string path;
  std::string destination;
  std::string mode;
  std::string output_kind;
  std::optional<std::string> candidate_id;
  std::string expected_source_sha256;
  static constexpr auto fields() {
    return std::tuple{field("path", &CollectArgs::path),
                      field("destination", &CollectArgs::destination),
                      field("mode", &CollectArgs::mode),
                      field("outputKind", &CollectArgs::output_kind),
                      field("candidateId", &CollectArgs::candidate_id),
                      field("expectedSourceSha256", &CollectArgs::expected_source_sha256)};
  }
};
// Holds neither a destination nor a mode, unlike CollectArgs: for a handoff the page chooses only
// the source and the candidate.
struct HandoffArgs {
  std::string path;
  std::optional<std::string> candidate_id;
  static constexpr auto fields() {
    return std::tuple{field("path", &HandoffArgs::path), field("candidateId", &HandoffArgs::candidate_id)};
  }
};

// Paths come from the page in their lossless text form; the Engine is handed their bytes.
std::string local_path(const std::string& page_path) { return text::path_from_text(page_path).native(); }

// The running client's Engine and storage; without them the command cannot start.
Result<PackagingContext, PackagingError> context() {
  auto ctx = client_packaging_context();
  // Uses the same error builder as stopped() below, so a missing context and a task that broke off
  // reach the page in the same form.
  if (!ctx) return fail(packaging_task_stopped_error(ctx.error()));
  // *ctx is an lvalue, so without the move the context would be copied into the result.
  return std::move(*ctx);
}

Result<ProjectSourceInspection, PackagingError> inspect(const SourceArgs& a) {
  // On failure this returns the stopped error at once, before the path is converted or the Engine
  // is called. The other commands begin the same way.
  BRISEL_TRY(auto ctx, context());
  return inspect_project_source(ctx, local_path(a.path));
}
Result<CollectionPlan, PackagingError> plan(const PlanArgs& a) {
  BRISEL_TRY(auto ctx, context());
  return plan_project_collection(ctx, local_path(a.path), a.mode, a.candidate_id);
}
Result<CollectionResult, PackagingError> collect(const CollectArgs& a) {
  BRISEL_TRY(auto ctx, context());
  // Both paths are converted to bytes, while mode, output_kind and the hash go on as the page
  // wrote them. All are strings here, so keep the order: a swap may well compile.
  return collect_project(ctx, local_path(a.path), local_path(a.destination), a.mode, a.output_kind, a.candidate_id,
                         a.expected_source_sha256);
}
Result<CollectionResult, PackagingError> prepare_handoff(const HandoffArgs& a) {
  BRISEL_TRY(auto ctx, context());
  return prepare_handoff_package(ctx, local_path(a.path), a.candidate_id);
}
Status<PackagingError> discard_handoff(const SourceArgs& a) {
  BRISEL_TRY(auto ctx, context());
  return discard_handoff_package(ctx, local_path(a.path));
}

PackagingError stopped(const runtime::TaskFailure& f) { return packaging_task_stopped_error(f.message); }

}  // namespace

const commands::CommandTable& command_table() {
  // The quoted names are what the page calls and stay fixed when a function here is renamed. Only
  // the discard runs sync.
  static constexpr commands::CommandRow rows[] = {
      row<&inspect>("inspect_project_source", task_blocking),
      row<&plan>("plan_project_collection", task_blocking),
      row<&collect>("collect_project", task_blocking),
      row<&prepare_handoff>("prepare_handoff_package", task_blocking),
      row<&discard_handoff>("discard_handoff_package", sync),
  };
  // The launcher's table, with sync rows only, passes nullptr in the second place. This one has
  // task rows, so it gives the function that turns a TaskFailure into a PackagingError.
  static constexpr commands::CommandTable table{"project_packaging", &commands::stopped<&stopped>, rows};
  return table;
}

}  // namespace brisel::project_packaging
