// The provider's record readers for the differential check of the JSON
// scanner (libs/core/tests/reader_differential.hpp): host and plugin frames,
// configuration, ledger, helper journals and requests, the node agent's
// leases, and parameter records (read from the value parsed out of the
// text); and texts of those records to start mutating from.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "ombrel/frames.hpp"
#include "reader_differential.hpp"
#include "sorvane/leases.hpp"
#include "vantreel/helper_journal/journal.hpp"
#include "vantreel/minecraft_helper/run_request.hpp"
#include "vantreel/records/action_params.hpp"
#include "vantreel/records/event_policy.hpp"
#include "vantreel/records/host_records.hpp"
#include "vantreel/state/event_records.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/steam_helper/requests.hpp"

namespace vantreel::differential_check {

using ::differential::Readers;
using ::differential::text_reader;
using ::differential::value_reader;

inline const Readers& provider_readers() {
  static const Readers readers = [] {
    Readers r = ::differential::core_readers();
    r.push_back(text_reader<ombrel::parse_host_frame>("host frame"));
    r.push_back(text_reader<ombrel::parse_plugin_frame>("plugin frame"));
    r.push_back(text_reader<read_config_record>("configuration"));
    r.push_back(text_reader<read_instance_record>("instance"));
    r.push_back(text_reader<read_port_record>("port"));
    r.push_back(text_reader<read_mount_record>("mount"));
    r.push_back(text_reader<read_resource_limits_record>("resource limits"));
    r.push_back(text_reader<read_run_record>("run"));
    r.push_back(text_reader<read_resource_query_record>("resource query"));
    r.push_back(text_reader<read_settings_record>("settings"));
    r.push_back(text_reader<read_ledger_text>("ledger"));
    r.push_back(text_reader<static_cast<core::json::ReadResult<EventRecord> (*)(std::string_view)>(read_event_record)>(
        "event record"));
    r.push_back(text_reader<static_cast<core::json::ReadResult<EventRuntimeState> (*)(std::string_view)>(
                    read_event_state)>("event state"));
    r.push_back(text_reader<static_cast<core::json::ReadResult<EventPolicy> (*)(std::string_view)>(read_event_policy)>(
        "event policy"));
    r.push_back(text_reader<helper_journal::read_journal_text>("steam helper journal"));
    r.push_back(text_reader<minecraft_helper::read_minecraft_run_text>("minecraft helper run"));
    r.push_back(text_reader<sorvane::read_lease_file_text>("lease file"));
    r.push_back(text_reader<sorvane::read_lease_text>("lease"));
    r.push_back(value_reader<steam_helper::read_run_request>("steam helper run request"));
    r.push_back(value_reader<steam_helper::read_reconcile>("steam helper reconcile"));
    r.push_back(value_reader<minecraft_helper::read_minecraft_run>("minecraft helper run value"));
    r.push_back(value_reader<read_save_params>("save params"));
    r.push_back(value_reader<read_target_params>("target params"));
    r.push_back(value_reader<read_task_params>("task params"));
    r.push_back(value_reader<read_events_save_params>("events save params"));
    r.push_back(value_reader<read_resource_query>("resource query params"));
    r.push_back(value_reader<read_image_pull_params>("image pull params"));
    r.push_back(value_reader<read_image_remove_params>("image remove params"));
    r.push_back(value_reader<read_instance_value>("instance value"));
    return r;
  }();
  return readers;
}

inline const std::vector<std::string>& provider_seed_texts() {
  static const std::vector<std::string> seeds = [] {
    std::vector<std::string> s = ::differential::core_seed_texts();
    // Every record written from its default value: the keys of each type.
    s.push_back(core::json::write_text(Data{}));
    s.push_back(core::json::write_text(Config{}));
    s.push_back(core::json::write_text(Instance{}));
    s.push_back(core::json::write_text(Settings{}));
    s.push_back(core::json::write_text(ResourceLimits{}));
    s.push_back(core::json::write_text(helper_journal::Journal{}));
    // A text of many more tokens than the scanner makes ahead of the reader,
    // so that values begun in one batch end in a later one: a ledger with
    // settled receipts, also with an unknown member holding a long value.
    Data ledger;
    for (int i = 0; i < 3; ++i) {
      Entry entry;
      entry.instance.instance_id = core::Uuid::parse(fmt::format("67e55044-10b1-426f-9247-bb680e5fe0c{}", i)).value();
      entry.instance.name = fmt::format("server-{}", i);
      entry.instance.config.image = "img:1";
      entry.instance.config.args = {"--port", "27015"};
      entry.instance.config.env = {{"EULA", "true"}};
      ledger.instances[entry.instance.instance_id] = entry;
      core::json::Value receipt = core::json::Value::object();
      receipt["instanceId"] = entry.instance.instance_id.str();
      receipt["ports"] = core::json::Value::array({1, 2, 300, {{"a", nullptr}}});
      ledger.operations[fmt::format("task-{}", i)] =
          Operation{entry.instance.instance_id, "d", std::nullopt, Outcome(receipt)};
    }
    std::string text = core::json::write_text(ledger);
    s.push_back(text);
    text.insert(1, R"("junk":{"a":[[1,2],{"b":[3,4,5]},"c\n",[[[]]],{"d":{"e":[6,7,8,9,10]}}],"f":[true,false,null,1.5,-2]},)");
    s.push_back(text);
    return s;
  }();
  return seeds;
}

}  // namespace vantreel::differential_check
