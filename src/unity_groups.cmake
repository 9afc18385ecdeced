# Combined sources of the library (BRISEL_UNITY_SRC): each call names one group of files that build
# as one translation unit. Only the files named here are combined; a file that is in no group
# (every file added later, until someone lists it) builds on its own.
#
# A group is files of one folder (one library). Rules for a group:
#   - files of different namespaces, so that their file-local helpers stay apart. Two files of one
#     namespace share a group only when neither names a helper of the other's anonymous namespace
#     (else a call in one could quietly pick the other's overload) and neither has a
#     `using namespace`;
#   - no file with helpers at file scope (outside the module's namespace), a `static` function at
#     the left margin, a `using namespace` at file scope or a macro that it does not #undef;
#   - no file that includes a C toolkit's header (libzip, GStreamer, curl, xcb, GLib, GTK, ...),
#     whose macros and names would reach the other files of the group, unless every file of the
#     group includes it (the libzip group of local_freeze below).
# A file that breaks a rule leaves its group. Keep groups at about eight files: the headers, the
# precompiled header and the inline functions and templates that a group's files share are
# compiled once per group, so one group of eight costs about a quarter less than two of four.
brisel_unity_group(brisel_base base_0
  core/base64.cpp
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
brisel_unity_group(brisel_background_render background_render_0
  background_render/background_render.cpp
  background_render/render_process_tree.cpp)
brisel_unity_group(brisel_capability capability_0
  capability/commands.cpp
  capability/operations.cpp)
brisel_unity_group(brisel_client_shell client_shell_0
  client_shell/brisel.cpp
  client_shell/command_table.cpp
  client_shell/lib.cpp)
brisel_unity_group(brisel_desktop_runtime desktop_runtime_0
  desktop_runtime/desktop_runtime.cpp
  desktop_runtime/desktop_runtime_commands.cpp
  desktop_runtime/handoff_deep_link.cpp
  desktop_runtime/handoff_deep_link_commands.cpp)
brisel_unity_group(brisel_encrypted_transfer encrypted_transfer_0
  encrypted_transfer/age.cpp
  encrypted_transfer/commands.cpp
  encrypted_transfer/crypto.cpp
  encrypted_transfer/failure.cpp
  encrypted_transfer/records.cpp)
brisel_unity_group(brisel_engine_bridge engine_bridge_0
  engine_bridge/engine.cpp
  engine_bridge/packaging_validation.cpp
  engine_bridge/project_packaging.cpp)
brisel_unity_group(brisel_launcher launcher_0
  launcher/commands.cpp
  launcher/run.cpp
  launcher/state.cpp)
brisel_unity_group(brisel_launcher launcher_1
  launcher/handoff.cpp
  launcher/update.cpp)
brisel_unity_group(brisel_local_freeze local_freeze_0
  local_freeze/acceptance.cpp
  local_freeze/commands.cpp
  local_freeze/engine_steps.cpp
  local_freeze/fl_studio_runner.cpp
  local_freeze/freeze_execution.cpp
  local_freeze/mixer_stems.cpp
  local_freeze/records.cpp
  local_freeze/render_completion.cpp)
brisel_unity_group(brisel_local_freeze local_freeze_1
  local_freeze/plan_checks.cpp
  local_freeze/portable_recovery.cpp
  local_freeze/review.cpp
  local_freeze/runtime.cpp)
brisel_unity_group(brisel_local_freeze local_freeze_2
  local_freeze/remote_portable.cpp
  local_freeze/render_progress.cpp)
brisel_unity_group(brisel_local_freeze local_freeze_zip
  local_freeze/portable_output.cpp
  local_freeze/production_checks.cpp)
brisel_unity_group(brisel_node_output node_output_0
  node_output/delivery.cpp
  node_output/package_verification.cpp
  node_output/records.cpp
  node_output/workspace.cpp)
brisel_unity_group(brisel_node_records node_records_0
  node_records/journal.cpp
  node_records/records.cpp
  node_records/safe_removal.cpp)
brisel_unity_group(brisel_node_runtime node_runtime_0
  node_runtime/commands.cpp
  node_runtime/runtime_state.cpp)
brisel_unity_group(brisel_node_runtime node_runtime_1
  node_runtime/flows.cpp
  node_runtime/output_step.cpp
  node_runtime/recovery.cpp
  node_runtime/render_step.cpp
  node_runtime/run.cpp
  node_runtime/service_calls.cpp)
brisel_unity_group(brisel_p2p_handoff p2p_handoff_0
  p2p_handoff/active_sends.cpp
  p2p_handoff/app_service.cpp
  p2p_handoff/commands.cpp
  p2p_handoff/custody.cpp
  p2p_handoff/opening.cpp
  p2p_handoff/output_custody.cpp
  p2p_handoff/pass.cpp
  p2p_handoff/runtime.cpp)
brisel_unity_group(brisel_p2p_handoff p2p_handoff_1
  p2p_handoff/receive.cpp
  p2p_handoff/setup.cpp
  p2p_handoff/signaling_service.cpp)
brisel_unity_group(brisel_p2p_transport p2p_transport_0
  p2p_transport/file_steps.cpp
  p2p_transport/frames.cpp
  p2p_transport/records.cpp
  p2p_transport/resume_state.cpp)
brisel_unity_group(brisel_p2p_webrtc p2p_webrtc_0
  p2p_webrtc/attempt.cpp
  p2p_webrtc/blocking.cpp
  p2p_webrtc/peer_connection.cpp
  p2p_webrtc/receive_driver.cpp)
brisel_unity_group(brisel_p2p_webrtc p2p_webrtc_1
  p2p_webrtc/negotiation.cpp
  p2p_webrtc/receive_files.cpp)
brisel_unity_group(brisel_preferences preferences_0
  preferences/preferences.cpp
  preferences/preferences_commands.cpp
  preferences/product_defaults.cpp)
brisel_unity_group(brisel_project_doctor project_doctor_0
  project_doctor/analysis.cpp
  project_doctor/commands.cpp)
brisel_unity_group(brisel_project_library project_library_0
  project_library/change_debouncer.cpp
  project_library/commands.cpp
  project_library/desktop_host.cpp
  project_library/paths.cpp
  project_library/preview_audio.cpp
  project_library/scan.cpp)
brisel_unity_group(brisel_project_library project_library_1
  project_library/fingerprint.cpp
  project_library/folder_watcher.cpp
  project_library/library.cpp
  project_library/records_json.cpp)
brisel_unity_group(brisel_remote_render remote_render_0
  remote_render/admission.cpp
  remote_render/cancel.cpp
  remote_render/checks.cpp
  remote_render/follow.cpp
  remote_render/input.cpp
  remote_render/prepare.cpp
  remote_render/receive.cpp
  remote_render/records.cpp)
brisel_unity_group(brisel_remote_render remote_render_1
  remote_render/cleanup.cpp
  remote_render/commands.cpp
  remote_render/journal.cpp
  remote_render/node_views.cpp)
brisel_unity_group(brisel_remote_render remote_render_2
  remote_render/completion.cpp
  remote_render/recovery.cpp
  remote_render/runtime.cpp
  remote_render/service.cpp)
brisel_unity_group(brisel_session_broker session_broker_0
  session_broker/commands.cpp
  session_broker/failure.cpp
  session_broker/records.cpp)
brisel_unity_group(brisel_session_broker session_broker_1
  session_broker/requests.cpp
  session_broker/sign_in.cpp)
brisel_unity_group(brisel_transfer_flows transfer_flows_0
  transfer_flows/incoming.cpp
  transfer_flows/outgoing_authority.cpp
  transfer_flows/outgoing_send.cpp
  transfer_flows/recovery.cpp)
brisel_unity_group(brisel_transfer_flows transfer_flows_1
  transfer_flows/node_input.cpp
  transfer_flows/transfer_commands.cpp)
