# Combined sources of the library (BRISEL_UNITY_SRC): each call names one group of files that build
# as one translation unit. Only the files named here are combined; a file that is in no group
# (every file added later, until someone lists it) builds on its own.
#
# Rules for a group:
#   - files of different modules, so that their file-local helpers sit in different namespaces;
#   - no file with helpers at file scope (outside the module's namespace), a `static` function at
#     the left margin, a `using namespace` at file scope or a macro definition;
#   - no file that includes a C toolkit's header (libzip, GStreamer, curl, xcb, GLib, GTK, ...),
#     whose macros and names would reach the other files of the group.
# A file that breaks a rule leaves its group. Keep groups at four files or fewer: one group is one
# compile job, and fewer, larger jobs leave cores idle.

brisel_unity_group(brisel_base base_0
  core/runtime/cancellation.cpp
  core/digest.cpp
  core/fs_seam.cpp
  core/ids.cpp)
brisel_unity_group(brisel_base base_1
  core/runtime/runtime.cpp
  core/json/json.cpp
  core/json/number_text.cpp
  core/minisign.cpp)
brisel_unity_group(brisel_base base_2
  core/semver.cpp
  core/state_file.cpp
  core/time.cpp
  core/url.cpp)
brisel_unity_group(brisel_core modules_0
  local_freeze/acceptance.cpp
  encrypted_transfer/age.cpp
  remote_render/checks.cpp
  project_library/change_debouncer.cpp)
brisel_unity_group(brisel_core modules_1
  local_freeze/audio_sniffer.cpp
  encrypted_transfer/commands.cpp
  remote_render/cleanup.cpp
  project_library/commands.cpp)
brisel_unity_group(brisel_core modules_2
  local_freeze/authority_store.cpp
  encrypted_transfer/crypto.cpp
  remote_render/commands.cpp
  project_library/desktop_host.cpp)
brisel_unity_group(brisel_core modules_3
  local_freeze/commands.cpp
  encrypted_transfer/failure.cpp
  remote_render/follow.cpp
  p2p_handoff/commands.cpp)
brisel_unity_group(brisel_core modules_4
  local_freeze/engine_steps.cpp
  encrypted_transfer/incoming.cpp
  remote_render/journal.cpp
  p2p_handoff/custody.cpp)
brisel_unity_group(brisel_core modules_5
  local_freeze/freeze_execution.cpp
  encrypted_transfer/node_input.cpp
  project_library/fingerprint.cpp
  launcher/commands.cpp)
brisel_unity_group(brisel_core modules_6
  local_freeze/mixer_stems.cpp
  node_runtime/failure.cpp
  encrypted_transfer/outgoing.cpp
  project_library/folder_watcher.cpp)
brisel_unity_group(brisel_core modules_7
  local_freeze/plan_checks.cpp
  node_runtime/journal.cpp
  launcher/handoff.cpp
  remote_render/node_views.cpp)
brisel_unity_group(brisel_core modules_8
  local_freeze/portable_recovery.cpp
  p2p_handoff/custody_records.cpp
  session_broker/commands.cpp
  node_runtime/records.cpp)
brisel_unity_group(brisel_core modules_9
  local_freeze/records.cpp
  p2p_handoff/output_custody.cpp
  session_broker/failure.cpp
  launcher/release_envelope.cpp)
brisel_unity_group(brisel_core modules_10
  remote_render/records.cpp
  encrypted_transfer/outgoing_authority.cpp
  project_library/library.cpp
  local_freeze/render_progress.cpp)
brisel_unity_group(brisel_core modules_11
  remote_render/recovery.cpp
  encrypted_transfer/protocol.cpp
  project_library/paths.cpp
  p2p_handoff/receive.cpp)
brisel_unity_group(brisel_core modules_12
  session_broker/records.cpp
  launcher/run.cpp
  node_runtime/recovery.cpp
  capability/commands.cpp)
brisel_unity_group(brisel_core modules_13
  node_output/package_verification.cpp
  p2p_transport/file_steps.cpp
  p2p_webrtc/frames.cpp
  project_doctor/analysis.cpp)
brisel_unity_group(brisel_core modules_14
  node_output/records.cpp
  p2p_transport/records.cpp
  p2p_webrtc/negotiation.cpp
  project_doctor/commands.cpp)
brisel_unity_group(brisel_core modules_15
  session_broker/requests.cpp
  launcher/state.cpp
  node_runtime/safe_removal.cpp
  capability/operations.cpp)
brisel_unity_group(brisel_core modules_16
  remote_render/runtime.cpp
  encrypted_transfer/records.cpp
  project_library/preview_audio.cpp
  p2p_handoff/runtime.cpp)
brisel_unity_group(brisel_core modules_17
  local_freeze/review.cpp
  desktop_runtime.cpp
  handoff_deep_link.cpp
  preferences.cpp)
brisel_unity_group(brisel_core modules_18
  project_packaging.cpp
  local_freeze/runtime.cpp
  desktop_runtime_commands.cpp
  handoff_deep_link_commands.cpp)
brisel_unity_group(brisel_core modules_19
  project_packaging_commands.cpp
  preferences_commands.cpp
  remote_render/service.cpp
  encrypted_transfer/recovery.cpp)
brisel_unity_group(brisel_core modules_20
  project_library/scan.cpp
  p2p_handoff/setup.cpp
  session_broker/sign_in.cpp
  launcher/update.cpp)
brisel_unity_group(brisel_core modules_21
  node_runtime/workspace_receive.cpp
  capability/records.cpp
  node_output/workspace.cpp
  p2p_transport/resume_state.cpp)
brisel_unity_group(brisel_core modules_22
  p2p_webrtc/peer_connection.cpp
  project_doctor/records.cpp
  background_render.cpp
  command_table.cpp)
brisel_unity_group(brisel_core modules_23
  engine.cpp
  fl_studio_runner.cpp
  lib.cpp
  p2p_signaling/client.cpp)
brisel_unity_group(brisel_core modules_24
  packaging_validation.cpp
  product_defaults.cpp
  render_completion.cpp
  render_process_tree.cpp)
