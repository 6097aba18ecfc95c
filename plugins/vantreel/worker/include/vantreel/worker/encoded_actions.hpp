// The ready frame's list of actions with their schemas, as the JSON text
// that the kit writes for collect_action_descriptors() (catalogue.hpp),
// made from the action table when the program is built
// (gen/encode_actions.cpp): a start neither builds the schemas nor encodes
// them.
#pragma once

#include <string_view>

namespace vantreel::worker {

// Text with static storage; the same every time.
std::string_view encoded_actions();

}  // namespace vantreel::worker
