// The one compiled copy of the JSON library's value type for the test executables (see
// json_instance.hpp).
#include "json_instance.hpp"

template class nlohmann::basic_json<>;
