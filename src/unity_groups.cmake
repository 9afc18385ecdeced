# Combined sources of the library (BRISEL_UNITY_SRC): each call names one group of files that build
# as one translation unit. Only the files named here are combined; a file that is in no group
# (every file added later, until someone lists it) builds on its own.
#
# Rules for a group:
#   - files of different namespaces, so that their file-local helpers stay apart. Two files of one
#     namespace share a group only when neither names a helper of the other's anonymous namespace
#     (else a call in one could quietly pick the other's overload) and neither has a
#     `using namespace`;
#   - no file with helpers at file scope (outside the module's namespace), a `static` function at
#     the left margin, a `using namespace` at file scope or a macro that it does not #undef;
#   - no file that includes a C toolkit's header (libzip, GStreamer, curl, xcb, GLib, GTK, ...),
#     whose macros and names would reach the other files of the group, unless every file of the
#     group includes it (the libzip group below).
# A file that breaks a rule leaves its group. Keep groups at about eight files: the headers, the
# precompiled header and the inline functions and templates that a group's files share are
# compiled once per group, so one group of eight costs about a quarter less than two of four.
brisel_unity_group(brisel_base base_0
  core/digest.cpp
  core/ids.cpp
  core/json/json.cpp
  core/json/number_text.cpp
  core/runtime/cancellation.cpp
  core/time.cpp)
brisel_unity_group(brisel_base base_1
  core/fs_seam.cpp
  core/minisign.cpp
  core/runtime/runtime.cpp
  core/semver.cpp
  core/state_file.cpp
  core/url.cpp)
brisel_unity_group(brisel_platform platform_0
  platform/error.cpp
  platform/known_folders.cpp
  platform/process.cpp)
brisel_unity_group(brisel_platform platform_1
  platform/file_version.cpp
  platform/hidden_desktop.cpp
  platform/safe_fs.cpp)
brisel_unity_group(brisel_core modules_0
  local_freeze/portable_recovery.cpp
  local_freeze/runtime.cpp
  node_records/records.cpp
  node_records/safe_removal.cpp
  p2p_webrtc/receive_driver.cpp
  project_doctor/commands.cpp
  remote_render/completion.cpp)
brisel_unity_group(brisel_core modules_1
  client_shell/brisel.cpp
  capability/commands.cpp
  encrypted_transfer/age.cpp
  encrypted_transfer/commands.cpp
  transfer_flows/incoming.cpp
  node_agent/agent.cpp
  project_library/folder_watcher.cpp
  transfer_coordinator/transfer_coordinator.cpp)
brisel_unity_group(brisel_core modules_2
  background_render/background_render.cpp
  transfer_flows/recovery.cpp
  node_output/delivery.cpp
  p2p_handoff/app_service.cpp
  preferences/preferences_commands.cpp
  project_library/preview_audio.cpp
  remote_render/follow.cpp)
brisel_unity_group(brisel_core modules_3
  capability/records.cpp
  encrypted_transfer/failure.cpp
  client_shell/handoff_deep_link_commands.cpp
  node_runtime/flows.cpp
  custody_records/custody_records.cpp
  project_doctor/analysis.cpp
  project_library/desktop_host.cpp
  remote_render/service.cpp)
brisel_unity_group(brisel_core modules_4
  launcher/run.cpp
  local_freeze/acceptance.cpp
  p2p_handoff/commands.cpp
  p2p_webrtc/receive_files.cpp
  preferences/preferences.cpp
  remote_render/journal.cpp
  session_broker/commands.cpp
  session_broker/records.cpp)
brisel_unity_group(brisel_core modules_5
  local_freeze/render_progress.cpp
  node_records/journal.cpp
  node_runtime/run.cpp
  p2p_signaling/client.cpp
  p2p_webrtc/blocking.cpp
  project_library/records_json.cpp
  remote_render/node_views.cpp
  remote_render/prepare.cpp)
brisel_unity_group(brisel_core modules_6
  local_freeze/engine_steps.cpp
  node_output/workspace.cpp
  p2p_handoff/receive.cpp
  p2p_handoff/signaling_service.cpp
  p2p_transport/file_steps.cpp
  project_library/library.cpp
  engine_bridge/project_packaging_commands.cpp
  remote_render/request.cpp)
brisel_unity_group(brisel_core modules_7
  encrypted_transfer/records.cpp
  local_freeze/authority_store.cpp
  node_agent/workspace.cpp
  node_output/package_verification.cpp
  p2p_handoff/custody.cpp
  p2p_webrtc/attempt.cpp
  remote_render/cleanup.cpp
  background_render/render_process_tree.cpp)
brisel_unity_group(brisel_core modules_8
  client_shell/command_table.cpp
  local_freeze/fl_studio_runner.cpp
  local_freeze/remote_portable.cpp
  node_runtime/startup.cpp
  p2p_handoff/active_sends.cpp
  transfer_flows/outgoing_send.cpp
  engine_bridge/project_packaging.cpp
  remote_render/runtime.cpp)
brisel_unity_group(brisel_core modules_9
  encrypted_transfer/crypto.cpp
  launcher/update.cpp
  local_freeze/commands.cpp
  local_freeze/mixer_stems.cpp
  local_freeze/records.cpp
  node_runtime/output_step.cpp
  p2p_handoff/runtime.cpp
  remote_render/cancel.cpp)
brisel_unity_group(brisel_core modules_10
  transfer_flows/node_input.cpp
  node_output/records.cpp
  workspace_receive/workspace_receive.cpp
  p2p_handoff/pass.cpp
  p2p_webrtc/send_driver.cpp
  remote_render/receive.cpp
  session_broker/failure.cpp
  session_broker/sign_in.cpp)
brisel_unity_group(brisel_core modules_11
  engine_bridge/engine.cpp
  client_shell/handoff_deep_link.cpp
  launcher/release_envelope.cpp
  node_runtime/render_step.cpp
  p2p_webrtc/peer_connection.cpp
  project_library/fingerprint.cpp
  project_library/paths.cpp
  remote_render/commands.cpp)
brisel_unity_group(brisel_core modules_12
  transfer_flows/outgoing.cpp
  client_shell/lib.cpp
  local_freeze/review.cpp
  p2p_transport/resume_state.cpp
  p2p_transport/frames.cpp
  project_doctor/records.cpp
  remote_render/admission.cpp
  local_freeze/render_completion.cpp)
brisel_unity_group(brisel_core modules_13
  transfer_flows/transfer_commands.cpp
  local_freeze/plan_checks.cpp
  p2p_handoff/opening.cpp
  p2p_webrtc/negotiation.cpp
  preferences/product_defaults.cpp
  project_library/commands.cpp
  remote_render/checks.cpp
  remote_render/records.cpp)
brisel_unity_group(brisel_core modules_14
  capability/operations.cpp
  encrypted_transfer/protocol.cpp
  launcher/commands.cpp
  local_freeze/freeze_execution.cpp
  node_failure/failure.cpp
  p2p_handoff/output_custody.cpp
  engine_bridge/packaging_validation.cpp
  project_library/change_debouncer.cpp)
brisel_unity_group(brisel_core modules_15
  client_shell/desktop_runtime.cpp
  client_shell/desktop_runtime_commands.cpp
  transfer_flows/outgoing_authority.cpp
  launcher/handoff.cpp
  node_runtime/commands.cpp
  node_runtime/runtime_state.cpp
  p2p_transport/records.cpp
  remote_render/recovery.cpp)
brisel_unity_group(brisel_core modules_16
  launcher/state.cpp
  audio_sniffer/audio_sniffer.cpp
  node_runtime/recovery.cpp
  node_runtime/service_calls.cpp
  p2p_handoff/setup.cpp
  project_library/scan.cpp
  remote_render/input.cpp
  session_broker/requests.cpp)
brisel_unity_group(brisel_core modules_zip
  encrypted_transfer/archive.cpp
  local_freeze/portable_output.cpp
  local_freeze/production_checks.cpp
  node_output/package.cpp
  project_library/file_system.cpp)
