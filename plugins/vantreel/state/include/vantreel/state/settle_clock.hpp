// How long a pending operation has been waiting for a verdict. A phase
// carries the time it was entered when the ledger records it; a phase from a
// ledger that does not, or whose recorded time lies ahead of the clock, is
// timed from the first moment this process found it pending (in memory only,
// so a new process counts anew). The clock itself can be replaced, so that
// tests need not wait the interval out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "vantreel/state/ledger.hpp"

namespace vantreel {

// Longer than every bound the client puts on the requests a phase announces
// (the 10-second request deadline, the 10-second stop grace with its forced
// kill inside, the 3-second wait for a kill): past it, an observation that
// gives no verdict is not going to give one.
inline constexpr std::chrono::milliseconds kSettleInterval{60'000};

class SettleClock {
 public:
  using Now = std::function<std::int64_t()>;

  SettleClock();  // the system clock

  void set_now(Now now);

  // Whether the operation's phase was entered at least kSettleInterval ago.
  // Without a recorded time, or with one ahead of the clock, the first call
  // for this task id, phase and recorded time notes the moment and answers
  // false; later calls count from that moment.
  bool interval_passed(const std::string& task_id, const Operation& operation);
  // Forgets what was noted for the task id.
  void forget(const std::string& task_id);

 private:
  struct Seen {
    Phase phase;
    std::optional<std::int64_t> recorded;  // the phase time the ledger carried
    std::int64_t at_ms = 0;
  };
  std::mutex mutex_;
  Now now_;
  std::map<std::string, Seen> first_seen_;
};

}  // namespace vantreel
