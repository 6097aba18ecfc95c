/*
 * Prepares a mod publication, checks it again on the created container, then drives the commit
 * conversation with the running writer. The shared Publication made during preparation carries the
 * context, request, instance check and create body through the later stages, which borrow it by
 * reference, so the run must keep it alive until the wait returns. The wait races three
 * coroutines: the commit exchange, one caller packet and a timer. The first to finish decides how
 * the wait ends, and only a commit leads on to the ordinary helper wait.
 */
#include "publication.hpp"

#include <exception>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vantreel/maintenance/verify.hpp"
#include "vantreel/minecraft_run/run.hpp"
#include "vantreel/mod_writer/writer.hpp"

namespace vantreel::minecraft_run {

using maintenance::DirectoryLayout;
using maintenance::verify_instance_for_maintenance;

namespace asio = boost::asio;
namespace {

using helper_control::HelperResult;
namespace caller_packet = helper_control::caller_packet;

// The writer's attached terminal as the commit exchange reads and writes it.
class WriterIo final : public mod_writer::WriterStream {
 public:
  explicit WriterIo(std::shared_ptr<helper_control::HelperStreamIo> io) : io_(std::move(io)) {}
  ombrel::Async<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer) override {
    co_return co_await io_->read_some(buffer);
  }
  ombrel::Async<std::expected<void, std::error_code>> write_all(std::string_view bytes) override {
    co_return co_await io_->write_all(bytes);
  }

 private:
  // Shared, because the same terminal is read again after the exchange and this adapter are gone.
  std::shared_ptr<helper_control::HelperStreamIo> io_;
};

HelperResult<> from_file(const FileError& error) { return std::unexpected(helper_control::from_file(error)); }

// The adapter lives in this coroutine's frame, so the stream reference given to the exchange stays
// valid across every suspension. The publication is only borrowed.
ombrel::Async<mod_writer::CommitOutcome> exchange(const Publication& publication,
                                                  std::shared_ptr<helper_control::HelperStreamIo> writer) {
  WriterIo io(std::move(writer));
  co_return co_await mod_writer::mod_commit_exchange(io, publication.context, publication.request, publication.check);
}

ombrel::Async<HelperResult<helper_control::CallerPacket>> next_caller_packet(ombrel::BridgeStream caller) {
  co_return co_await helper_control::read_bridge_stream(std::move(caller));
}

ombrel::Async<void> expire_after(std::chrono::seconds timeout) { co_await ombrel::sleep_for(timeout); }

// Only an event whose object has a boolean true under "cancel" counts: {"cancel": true} does,
// while {"cancel": 1}, {"cancel": false} and a non-object event do not.
bool is_cancel(const helper_control::CallerPacket& packet) {
  const auto* event = std::get_if<caller_packet::Event>(&packet);
  if (event == nullptr || !event->value.is_object()) return false;
  const auto cancel = event->value.find("cancel");
  return cancel != event->value.end() && cancel->is_boolean() && cancel->get<bool>();
}

WaitEnd failed(std::string_view text) { return WaitEnd(wait_end::Failed{helper_control::fail(text)}); }

}  // namespace

ombrel::BridgeError writer_unavailable(std::string_view causes) {
  return ombrel::BridgeError{"writerUnavailable", std::string(kWriterUnavailablePrefix) + std::string(causes)};
}

mod_writer::InstanceCheck publication_instance_check(std::shared_ptr<DockerContext> context) {
  // The captured context belongs to the closure, not to the coroutine frame, so the returned check
  // must outlive each call still in progress. Keeping it in the Publication ensures that for the
  // later checks.
  return [context](lease_check::CheckRequest request,
                   std::string expected_image) -> ombrel::Async<std::expected<void, std::string>> {
    const std::optional<std::string> expected(std::move(expected_image));
    auto verified = co_await verify_instance_for_maintenance(*context, std::move(request),
                                                                          DirectoryLayout::Root, expected);
    if (!verified) co_return std::unexpected(verified.error().message);
    co_return std::expected<void, std::string>{};
  };
}

ombrel::Async<std::expected<std::shared_ptr<Publication>, ombrel::BridgeError>> prepare_publication(
    std::shared_ptr<DockerContext> context, const minecraft_helper::Run& run, const std::string& image_id,
    const std::map<std::string, std::string>& labels) {
  auto check = publication_instance_check(context);
  auto prepared = co_await mod_writer::publish_mod_jar(context->paths.state_dir, context->engine_socket, run, check);
  if (!prepared) co_return std::unexpected(writer_unavailable(prepared.error().full_text()));
  // Built while the prepared context is still intact; it is moved into the Publication only
  // afterwards.
  auto body = mod_writer::build_mod_writer_create_body(*prepared, image_id, labels);
  if (!body) co_return std::unexpected(helper_failed_before_create());
  auto publication = std::make_shared<Publication>();
  publication->context = std::move(*prepared);
  // A copy, since the caller goes on using its own run.
  publication->request = run;
  publication->check = std::move(check);
  publication->body = std::move(*body);
  co_return publication;
}

ombrel::Async<HelperResult<>> check_publication_before_attach(const Publication& publication,
                                                              const engine::InspectedContainer& container) {
  // The container exists but has not started here, so a failure in either check stops the run
  // before the writer executes anything.
  auto mounts = mod_writer::check_mod_writer_mounts(publication.context, container);
  if (!mounts) co_return from_file(mounts.error());
  auto verified =
      co_await mod_writer::verify_instance_before_commit(publication.context, publication.request, publication.check);
  if (!verified) co_return from_file(verified.error());
  co_return HelperResult<>{};
}

ombrel::Async<PublicationWait> wait_publication(const Publication& publication,
                                                const engine::InspectedContainer& container,
                                                ombrel::BridgeStream caller,
                                                std::shared_ptr<helper_control::HelperStreamIo> writer,
                                                std::chrono::seconds timeout) {
  PublicationWait out;
  // Fixed before any work, so that time spent on the exchange is taken off the later wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto mounts = mod_writer::check_mod_writer_mounts(publication.context, container);
  if (!mounts) {
    out.end = WaitEnd(wait_end::Failed{helper_control::from_file(mounts.error())});
    co_return out;
  }

  auto ex = co_await asio::this_coro::executor;
  // The order of these three operations fixes their indexes in the group: 0 exchange, 1 caller, 2
  // timer. The code below relies on it. The writer and caller handles are copied because both are
  // needed again after a commit.
  auto exchanging = asio::co_spawn(ex, exchange(publication, writer), asio::deferred);
  auto listening = asio::co_spawn(ex, next_caller_packet(caller), asio::deferred);
  auto expiring = asio::co_spawn(ex, expire_after(timeout), asio::deferred);
  // The first completion cancels the other two, and the group resumes only when all three have
  // finished. No read is therefore still pending on the writer or caller when they are handed on.
  auto results =
      co_await asio::experimental::make_parallel_group(std::move(exchanging), std::move(listening), std::move(expiring))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Element 0 of the completion order is the index of the winner. The exception and value of each
  // operation follow in the tuple: 1 and 2 for the exchange, 3 and 4 for the caller.
  const std::size_t first = std::get<0>(results)[0];
  if (first == 2) {
    out.end = WaitEnd(wait_end::TimedOut{});
    co_return out;
  }
  if (first == 1) {
    // Only the winner's exception is rethrown; a loser may hold one merely because it was
    // cancelled.
    if (std::get<3>(results)) std::rethrow_exception(std::get<3>(results));
    auto& packet = std::get<4>(results);
    // A failed read keeps its cause under the lost-caller text; an unexpected packet has no cause
    // to add.
    if (!packet) {
      out.end = WaitEnd(wait_end::Failed{helper_control::wrap(kCallerLeftBeforeCommit, std::move(packet.error()))});
    } else if (is_cancel(*packet)) {
      out.end = WaitEnd(wait_end::Cancelled{});
    } else {
      out.end = failed(kCallerLeftBeforeCommit);
    }
    co_return out;
  }
  if (std::get<1>(results)) std::rethrow_exception(std::get<1>(results));
  mod_writer::CommitOutcome& outcome = std::get<2>(results);
  // The writer ended without a commit, so committed stays empty and the run goes straight to
  // confirming the exit, without stopping the container or finishing the publication.
  if (outcome.kind == mod_writer::CommitOutcome::Kind::Ended) {
    out.end = WaitEnd(wait_end::Exited{});
    co_return out;
  }
  if (outcome.kind == mod_writer::CommitOutcome::Kind::Failed) {
    out.end = WaitEnd(wait_end::Failed{helper_control::from_file(outcome.error)});
    co_return out;
  }
  // Set before the remaining time is examined, so even a timeout or cancel after this point
  // reports the inode and the run still finishes the publication against it.
  out.committed = outcome.inode;
  // The rest of the wait reads the writer to its end, as for a helper.
  const auto left = deadline - std::chrono::steady_clock::now();
  // Rounded up so that a fraction still gets its wait: 0.6 s left becomes 1 s, where truncation
  // would give 0 and time out early. An overrun of 0.3 s rounds to 0 and is caught below.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
  if (seconds <= std::chrono::seconds::zero()) {
    out.end = WaitEnd(wait_end::TimedOut{});
    co_return out;
  }
  out.end = co_await wait_publish_or_cancel(std::move(caller), std::move(writer), seconds);
  co_return out;
}

}  // namespace vantreel::minecraft_run
