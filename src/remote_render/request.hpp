#pragma once
// Requesting a remote render: the input sent to the node's owner and device, the service's
// record of it checked, the operation folder prepared and the operation journaled, the render
// job created and recorded, and the input's transfer record settled. A second call with the
// same operation id after the operation was journaled sends nothing again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs_seam.hpp"
#include "encrypted_transfer/records.hpp"
#include "remote_render/checks.hpp"
#include "remote_render/follow.hpp"
#include "remote_render/input.hpp"
#include "remote_render/prepare.hpp"
#include "remote_render/records.hpp"

namespace brisel::remote_render {

class RemoteRenderRuntime;

struct RemoteRenderRequestResult {
  std::optional<encrypted_transfer::UploadProgress> transfer;  // none when nothing was sent
  RemoteRenderSummary remote_render;
};

// What the request runs against.
struct RequestContext {
  fs_seam::FileSystem* files = nullptr;
  std::filesystem::path local_data;  // the client's local application-data folder
  RemoteRenderRuntime* runtime = nullptr;
  RenderJobService* jobs = nullptr;
  InputTransfer* transfer = nullptr;
  std::function<RenderResult<SessionIds>()> session;
  std::function<RenderResult<std::vector<VisibleExecutionNode>>()> visible_nodes;
  std::function<RenderResult<encrypted_transfer::ArtifactReconciliation>(const std::string& artifact_id)>
      reconciliation;
  // A remote freeze's stored review, its failure already mapped to a remote render failure, and
  // the Engine's plan step.
  std::function<RenderResult<RemoteFreezeReview>(const std::string& review_operation_id)> load_review;
  FreezePlanStep plan_freeze;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> available_space;
};

// A local freeze failure's code as a remote render failure of phase "portable_build".
RemoteRenderFailure remote_render_failure_from_local_freeze(std::string_view local_freeze_code);

RenderResult<RemoteRenderRequestResult> request_remote_render(const RequestContext& ctx,
                                                              const RequestRemoteRenderFromReview& request);

}  // namespace brisel::remote_render

namespace brisel::json {
template <>
struct RecordTraits<remote_render::RemoteRenderRequestResult> {
  using T = remote_render::RemoteRenderRequestResult;
  static constexpr std::string_view name = "RemoteRenderRequestResult";
  static constexpr auto fields = std::tuple{field("transfer", &T::transfer), field("remote_render", &T::remote_render)};
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr bool array_form = false;
};
}  // namespace brisel::json
