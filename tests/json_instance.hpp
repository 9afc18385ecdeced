#pragma once
// The JSON library's value type is compiled once for all test code (json_instance.cpp). Test
// sources get this declaration through their precompiled header and call those members instead of
// compiling and emitting them again in every file; without optimisation nothing is inlined, so
// that is most of what the JSON library costs a test file.
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
