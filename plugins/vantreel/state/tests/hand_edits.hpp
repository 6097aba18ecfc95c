// Hand edits of a ledger that keep the text's size (padded with spaces): an
// instance renamed, an instance deleted, a receipt removed and `retiring`
// set, each with the ledger it gives; and what the next transaction makes
// of one.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "ombrel_testing/runtime.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel::testing {

// `text` with `from` replaced by `to`, padded with spaces to the same size.
inline std::string same_size(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos || to.size() > from.size()) return text;
  text.replace(at, from.size(), to + std::string(from.size() - to.size(), ' '));
  return text;
}

struct HandEdit {
  const char* name;
  std::string edited;  // the text of `base` after the edit, of the same size
  Data expected;
};

// Two instances and a receipt.
inline Data hand_edit_base() {
  const core::Uuid kept = *core::Uuid::parse("11111111-1111-4111-8111-111111111111");
  const core::Uuid gone = *core::Uuid::parse("22222222-2222-4222-8222-222222222222");
  Data base;
  for (const auto& id : {kept, gone}) {
    Entry e;
    e.instance.instance_id = id;
    e.instance.name = "alpha";
    e.instance.config.image = "img:1";
    base.instances[id] = e;
  }
  core::json::Value receipt = core::json::Value::object();
  receipt["deleted"] = true;
  base.operations["t-receipt"] = Operation{gone, std::string(64, 'a'), std::nullopt, Outcome(receipt)};
  return base;
}

inline std::vector<HandEdit> hand_edits(const Data& base) {
  const core::Uuid kept = base.instances.begin()->first;
  const core::Uuid gone = std::next(base.instances.begin())->first;
  const std::string text = serialize_state(base).value();
  const std::string gone_entry = [&] {
    Data one;
    one.instances[gone] = base.instances.at(gone);
    const std::string t = serialize_state(one).value();
    const auto at = t.find("\"" + gone.str() + "\"");
    return t.substr(at, t.rfind("}},\"operations\"") - at + 1);
  }();
  const std::string receipt_text = [&] {
    Data one;
    one.operations = base.operations;
    const std::string t = serialize_state(one).value();
    const auto at = t.find("\"t-receipt\"");
    return t.substr(at, t.rfind("}}") - at);
  }();
  std::vector<HandEdit> cases;
  {
    Data d = base;
    d.instances.at(kept).instance.name = "omega";
    cases.push_back({"a renamed instance", same_size(text, "\"name\":\"alpha\"", "\"name\":\"omega\""), d});
  }
  {
    Data d = base;
    d.instances.erase(gone);
    cases.push_back({"a deleted instance", same_size(text, "," + gone_entry, ""), d});
  }
  {
    Data d = base;
    d.operations.clear();
    cases.push_back({"a removed receipt", same_size(text, receipt_text, ""), d});
  }
  {
    Data d = base;
    d.retiring = true;
    cases.push_back({"retiring set", same_size(text, "\"retiring\":false", "\"retiring\":true"), d});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(read_ledger_text(c.edited).value(), c.expected) << c.name << ": the edit as meant\n" << c.edited;
  }
  return cases;
}

// The next transaction finds the edited ledger, and its save keeps the
// edit beside its own change.
inline void expect_next_transaction_acts_on(const StatePaths& paths, const HandEdit& c) {
  auto next = ombrel::testing::run_async(LedgerTransaction::open(paths));
  ASSERT_TRUE(next) << c.name;
  EXPECT_EQ(next->data(), c.expected) << c.name;
  next->edit().last_autostart_boot_id = "saved after the edit";
  ASSERT_TRUE(ombrel::testing::run_async(next->save())) << c.name;
  Data saved = c.expected;
  saved.last_autostart_boot_id = "saved after the edit";
  EXPECT_EQ(load_state(paths.data_dir).value(), saved) << c.name << ": the save keeps the hand edit";
}

}  // namespace vantreel::testing
