// The recent attach, start and die events of one container within a window.
// Either every event value of the reply proves part of one start, or the call
// fails with Protocol "容器启动事件的身份、顺序或时间不可信".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vantreel/engine/client.hpp"
#include "vantreel/engine/error.hpp"

namespace vantreel::engine {

enum class ContainerEventKind : std::uint8_t { Attach, Start, Die };

struct ContainerEvent {
  ContainerEventKind kind = ContainerEventKind::Attach;
  std::uint64_t time_nano = 0;
  bool operator==(const ContainerEvent&) const = default;
};

// Whole seconds, ".", nine digits of nanoseconds.
std::string format_event_time(std::uint64_t nanos);
// {"container":[id],"event":["attach","start","die","restart","destroy"],"type":["container"]}
std::string container_event_filter(std::string_view id);
// Judges an events body against the window (since, until].
EngineResult<std::vector<ContainerEvent>> read_container_events(std::string_view body, std::string_view id,
                                                                std::uint64_t since, std::uint64_t until);

boost::asio::awaitable<EngineResult<std::vector<ContainerEvent>>> query_container_events(const EngineClient& client,
                                                                                         std::string_view id,
                                                                                         std::uint64_t since,
                                                                                         std::uint64_t until);

}  // namespace vantreel::engine
