// A render job's output artifact: the reservation made by the node under the job's render
// lease. The reserved artifact then goes through the artifact routes (declaration, parts,
// commit, reconciliation, download), which hold it to the lease and commit it for its attempt.
#include "service.hpp"

namespace brisel::fakes {

void register_render_output_routes(Service& service) {
  register_render_job_control_routes(service);
  service.route("POST", R"(/v1/render-jobs/([^/]+)/output-artifact)", [&service](Context& ctx) {
    Session* s = ctx.bearer();
    if (!s) return;
    auto job = find_render_output_job(ctx.param(1));
    // Only the node's device sees the job.
    if (!job || job->node_device_id != s->device_id) return ctx.error(404, "render_job_not_found");
    if (ctx.req.get_header_value("Idempotency-Key").empty()) return ctx.error(400, "idempotency_key_required");
    auto body = ctx.json_body();
    if (!body) return;
    const json attempt = body->is_object() ? body->value("attempt", json()) : json();
    if (!body->is_object() || body->size() != 1 || !attempt.is_number_unsigned())
      return ctx.error(422, "invalid_request");
    const std::string refusal = render_lease_refusal(job->job_id, ctx.req.get_header_value("X-Brisel-Render-Lease"),
                                                     std::to_string(attempt.get<std::uint64_t>()), ctx.now());
    if (!refusal.empty()) return ctx.error(409, refusal);
    auto key = ctx.state().transport_keys.find(job->requester_device_id);
    if (key == ctx.state().transport_keys.end()) return ctx.error(409, "recipient_key_unavailable");

    // One artifact per attempt: a repeated reservation gets the same one.
    Artifact* artifact = nullptr;
    for (auto& [id, a] : ctx.state().artifacts)
      if (a.render_job_id == job->job_id && a.render_attempt == job->attempt) artifact = &a;
    if (artifact == nullptr) {
      Artifact a;
      a.id = service.new_id("art");
      a.sender_user_id = s->user_id;
      a.sender_device_id = s->device_id;
      a.recipient_user_id = job->requester_user_id;
      a.recipient_device_id = job->requester_device_id;
      a.envelope_version = "brisel-age-x25519-v1";
      a.recipient_key_version = key->second.value("key_version", 1u);
      a.handoff_id = service.new_id("hand");
      a.revision_id = service.new_id("rev");
      a.render_job_id = job->job_id;
      a.render_attempt = job->attempt;
      artifact = &(ctx.state().artifacts[a.id] = a);
    }
    ctx.data(201, {{"schema_version", 1},
                   {"job_id", job->job_id},
                   {"attempt", job->attempt},
                   {"project_id", job->project_id},
                   {"source_revision_id", job->input_revision_id},
                   {"output_revision_id", artifact->revision_id},
                   {"handoff_id", artifact->handoff_id},
                   {"artifact_id", artifact->id},
                   {"recipient", {{"user_id", job->requester_user_id}, {"device_id", job->requester_device_id}}},
                   {"transport_key", key->second},
                   {"artifact_intent", "project_snapshot_age"},
                   {"approved_at", job->approved_at ? json(rfc3339(*job->approved_at)) : json(nullptr)},
                   {"lease_expires_at", rfc3339(job->lease_expires_at.value_or(ctx.now()))},
                   {"draft_expires_at", rfc3339(ctx.now() + 24 * 3600)}});
  });
}

}  // namespace brisel::fakes
