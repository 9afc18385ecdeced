#pragma once
// Following remote renders: bringing one operation up to date with the service, and the page's
// lists of operations and visible execution nodes.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs_seam.hpp"
#include "remote_render/checks.hpp"
#include "remote_render/records.hpp"
#include "remote_render/service.hpp"

namespace brisel::remote_render {

class RemoteRenderRuntime;

// The render-job calls the flows make. Each call blocks until the service answered, so the
// flows run on the blocking pool; the production implementation goes through the broker.
class RenderJobService {
 public:
  virtual ~RenderJobService() = default;
  virtual RenderResult<RemoteRenderJob> create_render_job(const RenderJobCreateRequest& request,
                                                          const std::string& idempotency_key) = 0;
  virtual RenderResult<RemoteRenderJob> get_render_job(const std::string& job_id) = 0;
  virtual RenderResult<RemoteRenderJob> cancel_render_job(const std::string& job_id) = 0;
  // The job read of a background run: given up (server_unavailable) after `limit`, so that one
  // hanging request does not hold the runs after it.
  virtual RenderResult<RemoteRenderJob> get_render_job_within(const std::string& job_id,
                                                              std::chrono::milliseconds limit) {
    (void)limit;
    return get_render_job(job_id);
  }
};

class BrokerRenderJobService final : public RenderJobService {
 public:
  explicit BrokerRenderJobService(session_broker::SessionBroker& broker) : broker_(broker) {}
  RenderResult<RemoteRenderJob> create_render_job(const RenderJobCreateRequest& request,
                                                  const std::string& idempotency_key) override;
  RenderResult<RemoteRenderJob> get_render_job(const std::string& job_id) override;
  RenderResult<RemoteRenderJob> cancel_render_job(const std::string& job_id) override;
  RenderResult<RemoteRenderJob> get_render_job_within(const std::string& job_id,
                                                      std::chrono::milliseconds limit) override;

 private:
  session_broker::SessionBroker& broker_;
};

// Reads (or, while none is recorded, creates) the operation's job, checks it against the
// operation and the recorded copy, and records it; a terminal job ends the operation.
// A job at a later attempt retires the earlier attempt's custody first (the runtime's custody
// entry dropped too, when a runtime is given).
RenderResult<RemoteRenderSummary> refresh_remote_render(fs_seam::FileSystem& fs, const std::filesystem::path& workspace,
                                                        std::string_view operation_id, RenderJobService& service,
                                                        const SessionIds& session,
                                                        RemoteRenderRuntime* runtime = nullptr);

// The operations this user started on this device, ordered by operation id.
RenderResult<std::vector<RemoteRenderSummary>> list_remote_render_summaries(fs_seam::FileSystem& fs,
                                                                            const std::filesystem::path& workspace,
                                                                            const SessionIds& session);

}  // namespace brisel::remote_render
