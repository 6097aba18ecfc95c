/*
 * Decodes the body of an Engine statistics reply into Stats for the sampler.
 */
#include "vantreel/resources/stats.hpp"

#include "vantreel/engine/transport/request.hpp"

namespace vantreel::resources {

engine::EngineResult<Stats> read_stats(std::string_view body) { return engine::decode_engine_reply<Stats>(body); }

}  // namespace vantreel::resources
