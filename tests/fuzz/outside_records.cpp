// The readers of records that come from outside, one per family, the first byte choosing:
// service replies (sign-in, transfers, node output), peer-to-peer signalling replies, Engine
// documents, the render progress file, node output manifests, remote render jobs with their
// authorizations, and a node's job claims with their execution authority. For every reader: what
// it accepts it also accepts written compactly (other white space, member order and escapes read
// the same), and the record it gives, written by the record layer, reads back as the same record.

#include <filesystem>
#include <fstream>
#include <string>

#include "capability/records.hpp"
#include "capability/records_traits.hpp"
#include "core/json/json.hpp"
#include "encrypted_transfer/records.hpp"
#include "engine_bridge/engine.hpp"
#include "engine_bridge/project_packaging.hpp"
#include "engine_bridge/project_packaging_records.hpp"
#include "fuzz_target.hpp"
#include "local_freeze/render_progress.hpp"
#include "node_output/records.hpp"
#include "node_records/records.hpp"
#include "p2p_signaling/client.hpp"
#include "project_doctor/records.hpp"
#include "project_doctor/records_traits.hpp"
#include "remote_render/records.hpp"
#include "scratch.hpp"
#include "session_broker/records.hpp"

namespace {

namespace json = brisel::json;
using brisel::fuzz::require;

// A skipped member may hold what is well-formed JSON but what no value can hold (a number beyond
// a double's range, an escaped lone surrogate); the generic reader refuses only such a text
// where a record reader skipping it accepted it.
bool unrepresentable(const json::ReadError& error) {
  return error.message == "number out of range" || error.message == "lone leading surrogate in hex escape" ||
         error.message == "unexpected end of hex escape";
}

// `read` takes the text; T is the record it gives.
template <class T, class Read>
void check(std::string_view text, Read read) {
  const auto first = read(text);
  if (!first) {
    return;
  }
  const T& record = *first;
  const std::string written = json::write_compact(record);
  const auto value = json::read<json::Value>(text);
  if (!value) {
    require(unrepresentable(value.error()), "accepted text is well-formed JSON");
    return;
  }
  const auto compact = read(json::write_compact(*value));
  require(compact.has_value() && json::write_compact(static_cast<const T&>(*compact)) == written,
          "the text written compactly reads the same");
  const auto again = json::read<T>(written);
  require(again.has_value() && json::write_compact(*again) == written, "the record written reads back the same");
}

// A record without a table of its own (its reader goes through a wire form): equality only.
template <class Read>
void check_equal(std::string_view text, Read read) {
  const auto first = read(text);
  if (!first) {
    return;
  }
  const auto value = json::read<json::Value>(text);
  if (!value) {
    require(unrepresentable(value.error()), "accepted text is well-formed JSON");
    return;
  }
  const auto compact = read(json::write_compact(*value));
  require(compact.has_value() && *compact == *first, "the text written compactly reads the same");
}

// Readers of an already parsed value.
template <class T, class Read>
void check_value(std::string_view text, Read read) {
  check<T>(text, [&](std::string_view t) -> json::ReadResult<T> {
    auto value = json::read<json::Value>(t);
    if (!value) return std::unexpected(value.error());
    return read(*value);
  });
}

}  // namespace

BRISEL_FUZZ_TARGET(outside_records) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text = brisel::fuzz::text(data + 1, size - 1);
  namespace sb = brisel::session_broker;
  namespace sig = brisel::p2p_signaling;
  namespace p2p = brisel::p2p_transport;
  namespace pp = brisel::project_packaging;
  namespace rr = brisel::remote_render;
  namespace no = brisel::node_output;
  namespace et = brisel::encrypted_transfer;
  switch (data[0] % 21) {
    case 0: check_value<sb::TokenResponse>(text, sb::read_token_payload); break;
    case 1: check_value<sb::RefreshResponse>(text, sb::read_refresh_payload); break;
    case 2: check_value<std::vector<sb::IdentityProvider>>(text, sb::read_providers); break;
    case 3: check<sb::PersistedSession>(text, sb::read_persisted_session); break;
    case 4: check<p2p::P2pSessionDescriptor>(text, sig::read_descriptor_envelope); break;
    case 5: check<p2p::PendingP2pSessions>(text, sig::read_pending_envelope); break;
    case 6: check<p2p::AcceptedSignal>(text, sig::read_accepted_signal_envelope); break;
    case 7: check<p2p::SignalPage>(text, sig::read_signal_page_envelope); break;
    case 8: check<p2p::TurnDescriptor>(text, sig::read_turn_envelope); break;
    case 9: check<pp::ProjectSourceInspection>(text, pp::read_project_source_inspection); break;
    case 10: check<pp::CollectionPlan>(text, pp::read_collection_plan); break;
    case 11: check<pp::CollectionResult>(text, pp::read_collection_result); break;
    case 12:
      check<brisel::project_doctor::ProjectDoctorReport>(text, brisel::project_doctor::read_project_doctor_report);
      break;
    case 13: check_equal(text, brisel::capability::read_capability_snapshot); break;
    case 14: check<rr::RemoteRenderJob>(text, rr::read_job_envelope); break;
    case 15: check<rr::PrivateRemoteRenderJournal>(text, rr::read_journal); break;
    case 16: check<no::NodeOutputPackageManifest>(text, no::read_node_output_manifest); break;
    case 17:
      check<no::OutputReservation>(text, no::read_reservation_reply);
      check<no::CommittedArtifact>(text, no::read_commit_reply);
      break;
    case 18:
      check<et::Envelope<et::IncomingList>>(text, et::parse_incoming_list_response);
      check<et::Envelope<et::DownloadMetadata>>(text, et::parse_download_metadata_response);
      break;
    case 19:
      // A node's job claim with its execution authority, checked as the node checks it.
      check<brisel::node_runtime::NodeJobClaim>(
          text, [](std::string_view t) -> json::ReadResult<brisel::node_runtime::NodeJobClaim> {
            auto claim = json::read<brisel::node_runtime::NodeJobClaim>(t);
            if (claim && !brisel::node_runtime::check_node_job_claim(
                             *claim, brisel::time::UtcTime::from_unix_seconds(1798000000)))
              return std::unexpected(json::ReadError{"claim refused"});
            return claim;
          });
      break;
    default: {
      // The render progress file as the renderer leaves it in its output root.
      const auto file = brisel::fuzz::scratch_folder() / "render-progress.json";
      std::ofstream(file, std::ios::binary | std::ios::trunc)
          .write(text.data(), static_cast<std::streamsize>(text.size()));
      check<brisel::local_freeze::BridgeRenderProgress>(text, [&](std::string_view t) {
        std::ofstream(file, std::ios::binary | std::ios::trunc).write(t.data(), static_cast<std::streamsize>(t.size()));
        return brisel::local_freeze::read_render_progress_file(file);
      });
      // The Engine's failure payload on its standard error.
      (void)brisel::engine::read_trusted_failure_payload(text, true);
      (void)brisel::engine::read_trusted_failure_payload(text, false);
      break;
    }
  }
  return 0;
}
