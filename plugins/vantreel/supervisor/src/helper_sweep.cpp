// The patrol's sweep of Minecraft helper journals. Best effort: whatever
// fails is dropped without a message, and the sweep goes on with the next
// journal. It reads state.json without the operations lock.
#include <filesystem>
#include <string>
#include <vector>

#include "vantreel/helper_control/original_helper.hpp"
#include "vantreel/minecraft_image/project_image.hpp"
#include "vantreel/helper_journal/journal.hpp"
#include "vantreel/supervisor/supervisor.hpp"

namespace vantreel::supervisor {

using minecraft_image::check_minecraft_project_image_reference;

namespace {

// "<hyphenated uuid>.json", the name a journal is stored under.
std::optional<core::Uuid> journal_nonce(const std::string& name) {
  constexpr std::string_view kExtension = ".json";
  if (name.size() != 36 + kExtension.size() || !name.ends_with(kExtension)) return std::nullopt;
  const std::string_view stem(name.data(), 36);
  for (std::size_t at : {8u, 13u, 18u, 23u}) {
    if (stem[at] != '-') return std::nullopt;
  }
  auto nonce = core::Uuid::parse(stem);
  if (!nonce) return std::nullopt;
  return *nonce;
}

// The nonces of the directory's journals in listing order; none when the
// directory cannot be listed.
std::optional<std::vector<core::Uuid>> list_journals(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<core::Uuid> nonces;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (auto nonce = journal_nonce(it->path().filename().string())) nonces.push_back(*nonce);
  }
  if (ec) return std::nullopt;
  return nonces;
}

}  // namespace

boost::asio::awaitable<void> helper_journal_sweep(std::shared_ptr<DockerContext> context) {
  // Held for the whole sweep: no project image pull, update or removal and
  // no Minecraft helper starts meanwhile; a live one holds it and makes this
  // pass skip the sweep.
  auto image_lock = check_minecraft_project_image_reference(*context);
  if (!image_lock) co_return;
  const auto nonces = list_journals(context->paths.state_dir / helper_journal::kMinecraftHelperDir);
  if (!nonces) co_return;
  for (const core::Uuid& nonce : *nonces) {
    auto claim = helper_journal::claim_helper_journal(context->paths, helper_journal::kMinecraftHelperDir, nonce);
    if (!claim) continue;
    auto journal = helper_journal::load_helper_journal(claim->journal_path());
    if (!journal || !*journal) continue;
    auto verified = co_await helper_control::verify_original_helper(std::move(*claim), *context, nonce,
                                                                    helper_control::HelperKind::Minecraft);
    (void)verified;
  }
}

}  // namespace vantreel::supervisor
