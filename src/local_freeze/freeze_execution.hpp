#pragma once
// A local freeze of a reviewed project: the production freeze inside one private workspace
// (copy, plan, render or capture, portable build, verification), its execution with recovery,
// publishing and clean-up, and the whole run with its progress events and the result recorded
// in the review authority. Everything here blocks: run it on the blocking pool.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "local_freeze/fl_studio_runner.hpp"
#include "local_freeze/engine_steps.hpp"
#include "local_freeze/portable_recovery.hpp"
#include "local_freeze/records.hpp"

namespace brisel::local_freeze {

struct LocalFreezeHost;
class FreezeSteps;

// The renders of a freeze: a project rendered once to "<name>.wav" in a folder.
class FreezeRenderer {
 public:
  virtual ~FreezeRenderer() = default;
  virtual Result<fl_studio_runner::FullMixRender, LocalFreezeFailure> render_project(
      const std::filesystem::path& project, const std::string& expected_sha256,
      const std::filesystem::path& project_folder, const std::filesystem::path& output_folder,
      const runtime::CancellationToken& cancel) const = 0;
  [[nodiscard]] virtual std::filesystem::path executable_path() const = 0;
};

// The FL Studio renderer of a discovered installation.
class FlStudioFreezeRenderer final : public FreezeRenderer {
 public:
  explicit FlStudioFreezeRenderer(fl_studio_runner::FlStudioRenderer renderer) : renderer_(std::move(renderer)) {}
  Result<fl_studio_runner::FullMixRender, LocalFreezeFailure> render_project(
      const std::filesystem::path& project, const std::string& expected_sha256,
      const std::filesystem::path& project_folder, const std::filesystem::path& output_folder,
      const runtime::CancellationToken& cancel) const override;
  [[nodiscard]] std::filesystem::path executable_path() const override { return renderer_.executable_path(); }

 private:
  fl_studio_runner::FlStudioRenderer renderer_;
};

// Both enter each of their steps in `steps` when given, for the run's progress events.
Result<LocalFreezeResult, LocalFreezeFailure> orchestrate_production_freeze(
    const ResolutionEngine& engine, const FreezeRenderer& renderer, const LocalFreezeRequest& request,
    const runtime::CancellationToken& cancel, const std::filesystem::path& workspace,
    const std::filesystem::path& staging, const std::filesystem::path& portable_projects, FreezeSteps* steps = nullptr);

Result<LocalFreezeResult, LocalFreezeFailure> execute_production_freeze(const ResolutionEngine& engine,
                                                                        const FreezeRenderer& renderer,
                                                                        const LocalFreezeRequest& request,
                                                                        const runtime::CancellationToken& cancel,
                                                                        FreezeSteps* steps = nullptr);

// What a run reaches outside itself; tests replace the parts.
struct LocalFreezeServices {
  const ResolutionEngine* engine = nullptr;  // default: the Engine of the host
  // Finds FL Studio and makes the renderer; default: discovery in this process's environment.
  std::function<Result<std::unique_ptr<FreezeRenderer>, LocalFreezeFailure>()> renderer;
  std::function<void(const LocalFreezeProgress&)> emit_progress;
};

Result<LocalFreezeResult, LocalFreezeFailure> run_local_freeze(const LocalFreezeHost& host,
                                                               const LocalFreezeServices& services,
                                                               std::string_view operation_id,
                                                               const runtime::CancellationToken& cancel);

}  // namespace brisel::local_freeze
