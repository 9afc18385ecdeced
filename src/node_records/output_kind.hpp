#pragma once
// The kind of a node's output, one per job operation in the same order.

#include <array>

#include "core/json/json.hpp"

namespace brisel::node_output {

enum class NodeOutputKind {
  inspection,
  full_project_render,
  proven_freeze_unit_render,
  verified_render,
  portable_snapshot
};

}  // namespace brisel::node_output

namespace brisel::json {
template <>
struct EnumTraits<brisel::node_output::NodeOutputKind> {
  using V = brisel::node_output::NodeOutputKind;
  static constexpr std::array names = {
      EnumName{V::inspection, "inspection"}, EnumName{V::full_project_render, "full_project_render"},
      EnumName{V::proven_freeze_unit_render, "proven_freeze_unit_render"},
      EnumName{V::verified_render, "verified_render"}, EnumName{V::portable_snapshot, "portable_snapshot"}};
};
}  // namespace brisel::json
